// A child process for the read-your-writes tests, on the store the settings name: "write MS"
// commits once a millisecond for MS milliseconds and prints "commits N"; "read MS THREADS" reads
// with THREADS threads for MS milliseconds and prints "reads N stale S", then the first stale
// read of each thread that had one. Exits 1, printing why, on an error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "support/paced_commits.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (!((mode == "write" && argc == 3) || (mode == "read" && argc == 4))) {
    std::fprintf(stderr, "usage: paced_store write MS | paced_store read MS THREADS\n");
    return 2;
  }
  const std::chrono::milliseconds length(std::strtol(argv[2], nullptr, 10));
  try {
    persist::SqliteStore store(persist::SqliteLocation::fromEnvironment());
    if (mode == "write") {
      std::printf("commits %lld\n", static_cast<long long>(vimo_test::commitAtPace(store, length)));
      return 0;
    }
    std::vector<vimo_test::PacedReads> results(std::strtoul(argv[3], nullptr, 10));
    std::vector<std::thread> readers;
    std::vector<std::exception_ptr> errors(results.size());
    for (std::size_t r = 0; r < results.size(); ++r) {
      readers.emplace_back([&, r] {
        try {
          results[r] = vimo_test::readAtPace(store, length);
        } catch (...) {
          errors[r] = std::current_exception();
        }
      });
    }
    vimo_test::PacedReads all;
    for (std::size_t r = 0; r < results.size(); ++r) {
      readers[r].join();
      if (errors[r] != nullptr) {
        std::rethrow_exception(errors[r]);
      }
      all.reads += results[r].reads;
      all.stale += results[r].stale;
    }
    std::printf("reads %lld stale %lld\n", static_cast<long long>(all.reads),
                static_cast<long long>(all.stale));
    for (const vimo_test::PacedReads& one : results) {
      if (one.stale != 0) {
        std::printf("%s\n", one.firstStale.c_str());
      }
    }
    return 0;
  } catch (const std::exception& error) {
    std::printf("error: %s\n", error.what());
    return 1;
  }
}
