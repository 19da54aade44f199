// The other process of the benchmarks that write from several processes, on the store DATABASE
// (key file KEY_FILE).
//   writer_process DATABASE KEY_FILE
//     for each byte read from standard input, sets an attribute to a new value and answers with
//     the steady clock's time just before the set, in nanoseconds, one line each;
//   writer_process DATABASE KEY_FILE THREADS
//     writes from THREADS threads, each a path of its own (busy:/PID/THREAD) and a new value each
//     time, as fast as it can; answers "writing" once every thread has written, pauses at a 'p'
//     read from its standard input and writes again at a 'w', and stops when its input closes. Then
//     answers with its read system calls so far
//     ("io SYSCR", from /proc/self/io), the writes of each thread ("written PATH COUNT":
//     PATH holds COUNT once the last is stored), and one line for each write: when it returned
//     (the steady clock, in nanoseconds) and how long it took (nanoseconds);
//   writer_process --raw DATABASE THREADS
//     the same by hand, with raw sqlite3 calls: the store's upsert without the feed, each in a
//     transaction of its own, one connection a thread.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"
#include "raw_database.h"

namespace {

using Clock = std::chrono::steady_clock;

long long nanoseconds(Clock::duration duration) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

void answerEachByte(persist::SqliteStore& store) {
  long count = 0;
  while (std::fgetc(stdin) != EOF) {
    const auto before = Clock::now().time_since_epoch();
    store.set(persist::Kind::plain, "feed:/latency", std::to_string(++count));
    std::printf("%lld\n", nanoseconds(before));
    std::fflush(stdout);
  }
}

// The path of thread `t` of this process.
std::string busyPath(int t) {
  return "busy:/" + std::to_string(::getpid()) + "/" + std::to_string(t);
}

// One thread's writes: when each returned and how long it took.
struct Calls {
  std::vector<Clock::time_point> ends;
  std::vector<Clock::duration> took;
};

// Runs `makeWriter(t)` for each of `threads` threads, which gives the function that stores a
// value at the thread's path, and calls it with 1, 2, 3 ... until standard input closes; a 'p'
// read from it pauses the writes, a 'w' resumes them.
void writeUntilInputCloses(
    int threads, const std::function<std::function<void(const std::string&)>(int)>& makeWriter) {
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  bool stop = false;
  std::atomic<int> started{0};
  std::vector<Calls> calls(static_cast<std::size_t>(threads));
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      const auto write = makeWriter(t);
      Calls& mine = calls[static_cast<std::size_t>(t)];
      for (long count = 1;; ++count) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return stop || !paused; });
          if (stop) {
            return;
          }
        }
        const auto before = Clock::now();
        write(std::to_string(count));
        const auto after = Clock::now();
        mine.ends.push_back(after);
        mine.took.push_back(after - before);
        if (count == 1) {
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
  for (int command; (command = std::fgetc(stdin)) != EOF;) {
    const std::lock_guard<std::mutex> guard(mutex);
    if (command == 'p' || command == 'w') {
      paused = command == 'p';
    }
    changed.notify_all();
  }
  {
    const std::lock_guard<std::mutex> guard(mutex);
    stop = true;
    changed.notify_all();
  }
  for (auto& writer : writers) {
    writer.join();
  }
  long long reads = 0;
  std::ifstream io("/proc/self/io");
  std::string name;
  for (long long value = 0; io >> name >> value;) {
    if (name == "syscr:") {
      reads = value;
    }
  }
  std::printf("io %lld\n", reads);
  for (int t = 0; t < threads; ++t) {
    std::printf("written %s %zu\n", busyPath(t).c_str(),
                calls[static_cast<std::size_t>(t)].ends.size());
  }
  for (const Calls& thread : calls) {
    for (std::size_t i = 0; i < thread.ends.size(); ++i) {
      std::printf("%lld %lld\n", nanoseconds(thread.ends[i].time_since_epoch()),
                  nanoseconds(thread.took[i]));
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that stopped listening (a benchmark that wants no answers) ends no write.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::string(argv[1]) == "--raw") {
    const std::string database = argv[2];
    writeUntilInputCloses(std::atoi(argv[3]), [&database](int t) {
      auto raw = std::make_shared<bench::RawDatabase>(database);
      return [raw, path = busyPath(t)](const std::string& value) {
        raw->setInTransaction(path, value);
      };
    });
    return 0;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: writer_process DATABASE KEY_FILE [THREADS]\n"
                 "       writer_process --raw DATABASE THREADS\n");
    return 2;
  }
  persist::SqliteStore store(persist::SqliteLocation{argv[1], argv[2]});
  if (argc == 3) {
    answerEachByte(store);
  } else {
    writeUntilInputCloses(std::atoi(argv[3]), [&store](int t) {
      return [&store, path = busyPath(t)](const std::string& value) {
        store.set(persist::Kind::plain, path, value);
      };
    });
  }
  return 0;
}
