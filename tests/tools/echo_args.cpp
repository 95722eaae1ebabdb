// Prints its program path on the first line, then each argument on a line of
// its own as hex bytes ("-" for an empty argument), so a test sees exactly
// which program ran and what arguments arrived. Exit status: the number of
// arguments.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  std::printf("%s\n", argc > 0 ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    std::size_t n = std::strlen(argv[i]);
    if (n == 0) std::printf("-");
    for (std::size_t j = 0; j < n; ++j) {
      std::printf("%02x", static_cast<unsigned char>(argv[i][j]));
    }
    std::printf("\n");
  }
  return argc - 1;
}
