// Entry of the desktop program.
#include <cstdio>
#include <cstring>

#include "app_version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quillora %s\n", QUILLORA_VERSION);
      return 0;
    }
  }
  std::printf("Quillora %s\n", QUILLORA_VERSION);
  return 0;
}
