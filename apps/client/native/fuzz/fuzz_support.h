#pragma once

// Shared by the fuzz targets: the check that turns a wrong answer into a crash libFuzzer keeps,
// and the scratch directory a target works in.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A property every input must keep. A failure aborts, so libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace lumafern::fuzz {

// A new directory of this process, removed when it exits normally: under $LUMAFERN_FUZZ_TMPDIR
// (scripts/fuzz points it at a directory it removes itself, whatever happens), else on a memory
// file system when there is one, as the targets write a database on every input.
inline const std::filesystem::path& scratch_dir() {
  struct Scratch {
    Scratch() {
      std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
      if (const char* tmp = std::getenv("LUMAFERN_FUZZ_TMPDIR"); tmp && *tmp) base = tmp;
      std::string pattern = base + "/lumafern-fuzz-XXXXXX";
      if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = std::filesystem::canonical(pattern);
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Scratch scratch;
  return scratch.path;
}

}  // namespace lumafern::fuzz
