// A child process for the durable-store tests: THREADS threads (default 1) each write COUNT plain
// attributes through vimo::write to the store the settings name. An attribute is PREFIX/NAME,
// where NAME is the index i or, with several threads, t/i; its value is "value NAME" followed by
// PADDING bytes 'x'. Prints NAME once its write has returned, or "failed NAME" once it has failed.
// READERS threads (default 0) read, while the writers write, the newest attribute that a writer
// thread has written, and print "stale NAME" if vimo::read does not give its value.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vimo/vimo.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr, "usage: store_writer PREFIX COUNT [THREADS [PADDING [READERS]]]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const long count = std::strtol(argv[2], nullptr, 10);
  const std::size_t threads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const std::string padding(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0, 'x');
  const std::size_t readers = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
  std::signal(SIGXFSZ, SIG_IGN);  // past a file-size limit, a write fails as on a full disk
  const auto nameOf = [threads](std::size_t t, long i) {
    return threads == 1 ? std::to_string(i) : std::to_string(t) + "/" + std::to_string(i);
  };
  // The index of each writer thread's newest acknowledged write, -1 before the first.
  std::vector<std::atomic<long>> newest(threads);
  for (auto& index : newest) {
    index = -1;
  }
  std::atomic<std::size_t> writing{threads};
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (long i = 0; i < count; ++i) {
        const std::string name = nameOf(t, i);
        try {
          vimo::write(prefix + "/" + name, "value " + name + padding);
          newest[t] = i;
          std::printf("%s\n", name.c_str());
        } catch (const std::exception&) {
          std::printf("failed %s\n", name.c_str());
        }
        std::fflush(stdout);
      }
      --writing;
    });
  }
  std::vector<std::thread> readerThreads;
  for (std::size_t r = 0; r < readers; ++r) {
    readerThreads.emplace_back([&, r] {
      for (std::size_t turn = 0; writing > 0; ++turn) {
        const std::size_t t = (r + turn) % threads;
        const long i = newest[t];
        if (i < 0) {
          continue;
        }
        const std::string name = nameOf(t, i);
        // A later write of the thread leaves this one's value in place: each path is written once.
        if (vimo::read(prefix + "/" + name) != "value " + name + padding) {
          std::printf("stale %s\n", name.c_str());
          std::fflush(stdout);
        }
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  for (auto& reader : readerThreads) {
    reader.join();
  }
  vimo::disconnect();
  return 0;
}
