// A child process for the durable-store tests: writes COUNT plain attributes PREFIX/0, PREFIX/1,
// ... through vimo::write to the store the settings name, and prints each index once its write
// has returned.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vimo/vimo.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_writer PREFIX COUNT\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    vimo::write(prefix + "/" + std::to_string(i), "value " + std::to_string(i));
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
  vimo::disconnect();
  return 0;
}
