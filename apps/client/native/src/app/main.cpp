// lumafern: the application. Everything happens in the shell's run_app.
#include "shell/app.h"

int main(int argc, char** argv) {
  return lumafern::shell::run_app(argc, argv);
}
