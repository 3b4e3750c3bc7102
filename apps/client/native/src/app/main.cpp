// lumafern: the application. Runs the set-up sequence, then answers commands.
#include <iostream>

#include "app/run.h"

int main() {
  using namespace lumafern;
  Backend backend;
  try {
    set_up(backend, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "error while setting up the application: " << e.what() << std::endl;
    return 101;
  }
  serve_lines(backend, std::cin, std::cout);
  shut_down(backend, std::cerr);
  return 0;
}
