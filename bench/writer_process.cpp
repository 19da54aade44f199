// The other process of the benchmarks that write from two processes, on the store DATABASE (key
// file KEY_FILE).
//   writer_process DATABASE KEY_FILE
//     for each byte read from standard input, sets an attribute to a new value and answers with
//     the steady clock's time just before the set, in nanoseconds, one line each;
//   writer_process DATABASE KEY_FILE THREADS
//     writes from THREADS threads, each a path of its own and a new value each time, as fast as
//     it can; answers "writing" once every thread has written, and stops when its standard input
//     closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"

namespace {

void answerEachByte(persist::SqliteStore& store) {
  long count = 0;
  while (std::fgetc(stdin) != EOF) {
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    store.set(persist::Kind::plain, "feed:/latency", std::to_string(++count));
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
    std::fflush(stdout);
  }
}

void writeUntilInputCloses(persist::SqliteStore& store, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      const std::string path = "busy:/" + std::to_string(t);
      for (long count = 0; !stop.load(std::memory_order_relaxed); ++count) {
        store.set(persist::Kind::plain, path, std::to_string(count));
        if (count == 0) {
          ++started;
        }
      }
    });
  }
  while (started.load() < threads) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("writing\n");
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  stop = true;
  for (auto& writer : writers) {
    writer.join();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: writer_process DATABASE KEY_FILE [THREADS]\n");
    return 2;
  }
  persist::SqliteStore store(persist::SqliteLocation{argv[1], argv[2]});
  if (argc == 3) {
    answerEachByte(store);
  } else {
    writeUntilInputCloses(store, std::atoi(argv[3]));
  }
  return 0;
}
