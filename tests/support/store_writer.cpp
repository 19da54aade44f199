// A child process for the durable-store tests: THREADS threads (default 1) each write COUNT plain
// attributes through vimo::write to the store the settings name. An attribute is PREFIX/NAME,
// where NAME is the index i or, with several threads, t/i; its value is "value NAME" followed by
// PADDING bytes 'x'. Prints NAME once its write has returned, or "failed NAME" once it has failed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vimo/vimo.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: store_writer PREFIX COUNT [THREADS [PADDING]]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const long threads = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1;
  const std::string padding(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0, 'x');
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit, a write fails as on a full disk
  std::vector<std::thread> writers;
  for (long t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (long i = 0; i < count; ++i) {
        const std::string name =
            threads == 1 ? std::to_string(i) : std::to_string(t) + "/" + std::to_string(i);
        try {
          vimo::write(prefix + "/" + name, "value " + name + padding);
          std::printf("%s\n", name.c_str());
        } catch (const std::exception&) {
          std::printf("failed %s\n", name.c_str());
        }
        std::fflush(stdout);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  vimo::disconnect();
  return 0;
}
