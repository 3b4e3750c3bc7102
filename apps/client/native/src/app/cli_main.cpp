// lumafern-cli: the backend's command table, headless.
//   lumafern-cli invoke CMD [JSON-ARGS]   one command; JSON result on stdout, error on stderr
//   lumafern-cli batch                    one JSON request per stdin line, one answer per line
#include <cstring>
#include <iostream>

#include "app/run.h"

namespace {

int usage() {
  std::cerr << "usage: lumafern-cli invoke CMD [JSON-ARGS]\n"
               "       lumafern-cli batch   (one {\"cmd\": ..., \"args\": {...}} per line)\n"
               "       lumafern-cli commands\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumafern;
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "commands") {
    for (const auto& name : build_command_table().names()) std::cout << name << '\n';
    return 0;
  }
  if (mode != "invoke" && mode != "batch") return usage();
  if (mode == "invoke" && (argc < 3 || argc > 4)) return usage();

  Backend backend;
  // The start-up diagnostics go to stderr: stdout carries only the answer (`invoke`) or the
  // answer lines (`batch`), so that it can be piped into a JSON reader.
  try {
    set_up(backend, std::clog);
  } catch (const std::exception& e) {
    std::cerr << "error while setting up the application: " << e.what() << std::endl;
    return 1;
  }

  int status = 0;
  if (mode == "invoke") {
    try {
      Json args = argc == 4 ? Json::parse(argv[3]) : Json::object();
      std::cout << backend.call(argv[2], args).dump() << std::endl;
    } catch (const Json::exception& e) {
      std::cerr << "malformed JSON arguments: " << e.what() << std::endl;
      status = 1;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      status = 1;
    }
  } else {
    serve_lines(backend, std::cin, std::cout);
  }
  shut_down(backend, std::clog);
  return status;
}
