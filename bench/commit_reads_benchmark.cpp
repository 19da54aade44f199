// Reads beside a writer of about 1,000 commits a second: the durable store's plain reads by 1 and
// 8 threads against raw SQLite's with a connection per thread and the same settings, while another
// connection commits once a millisecond, the store's through a store of its own, the raw one by
// hand. Each commit gives one of the 1,000 attributes that the readers read a new value, so the
// store's readers keep the others across it. The writer's commits a second are a counter of the
// benchmark, so that a writer that fell behind shows, and so are the read system calls of each
// reading thread per 1,000 reads (from /proc): SQLite reads its pages again in each read
// transaction that follows a commit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"
#include "random_reads.h"
#include "raw_database.h"
#include "temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using persist::Kind;
using persist::SqliteStore;

constexpr long attributes = 1000;
constexpr std::size_t valueBytes = 100;

std::string benchFile(const std::string& name) {
  static const bench::TempFolder folder("vimo-bench-commits");
  return folder.file(name);
}

const std::vector<std::string>& paths() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> made;
    for (long i = 0; i < attributes; ++i) {
      made.push_back("commits:/" + std::to_string(i));
    }
    return made;
  }();
  return all;
}

// The value of the `n`th write: its number, then 'r' up to valueBytes.
std::string valueOf(long n) {
  std::string value = std::to_string(n);
  value.resize(valueBytes, 'r');
  return value;
}

// The read system calls (read, pread) the calling thread has made so far.
double threadReadCalls() {
  std::ifstream io("/proc/thread-self/io");
  std::string name;
  for (long long value = 0; io >> name >> value;) {
    if (name == "syscr:") {
      return static_cast<double>(value);
    }
  }
  std::fprintf(stderr, "no read system calls in /proc/thread-self/io\n");
  std::abort();
}

using Set = std::function<void(const std::string& path, const std::string& value)>;

// Commits on a thread of its own once a millisecond, each write the next path's new value, until
// it goes.
class PacedWriter {
 public:
  explicit PacedWriter(Set set) : set_(std::move(set)), thread_([this] { run(); }) {}
  ~PacedWriter() {
    stop_ = true;
    thread_.join();
  }
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  double commitsPerSecond() const {
    const std::chrono::duration<double> length = Clock::now() - start_;
    return static_cast<double>(commits_.load()) / length.count();
  }

 private:
  void run() {
    static long written = 0;  // goes on across runs, so that every commit writes a new value
    for (long commit = 0; !stop_; ++commit) {
      ++written;
      set_(paths()[static_cast<std::size_t>(written % attributes)], valueOf(written));
      ++commits_;
      std::this_thread::sleep_until(start_ + std::chrono::milliseconds(commit + 1));
    }
  }

  Set set_;
  const Clock::time_point start_ = Clock::now();
  std::atomic<long> commits_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it starts once the members above are made
};

persist::SqliteLocation storeFiles() { return {benchFile("commits.db"), benchFile("secret.key")}; }

// The readers' store, filled once.
SqliteStore& readersStore() {
  static SqliteStore store(storeFiles());
  static const bool filled = [] {
    std::vector<persist::Write> writes;
    for (const std::string& path : paths()) {
      writes.push_back(persist::Write::set(Kind::plain, path, valueOf(0)));
    }
    store.apply(writes);
    return true;
  }();
  static_cast<void>(filled);
  return store;
}

// The writer's store: another of the same file, whose commits reach the readers through it as
// those of another process do.
SqliteStore& writerStore() {
  static SqliteStore store(storeFiles());
  return store;
}

// The file by hand, filled once, with a set in a transaction of its own for each attribute.
const std::string& rawFile() {
  static const std::string file = [] {
    const std::string made = benchFile("commits-raw.db");
    bench::RawDatabase raw(made);
    for (const std::string& path : paths()) {
      raw.setInTransaction(path, valueOf(0));
    }
    return made;
  }();
  return file;
}

// Random reads by `read(path, found)` beside a writer that thread 0 starts by `set` before the
// timing begins and stops after it ends. A read that finds nothing ends the program.
template <typename Read>
void readsBesideCommits(benchmark::State& state, const Set& set, Read read) {
  std::unique_ptr<PacedWriter> writer;
  if (state.thread_index() == 0) {
    writer = std::make_unique<PacedWriter>(set);
  }
  const double callsBefore = threadReadCalls();
  bench::readRandomly(state, paths(), read);
  state.counters["preads/1000reads"] = benchmark::Counter(
      1000 * (threadReadCalls() - callsBefore) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
  if (writer != nullptr) {
    state.counters["commits/s"] = writer->commitsPerSecond();
  }
}

void BM_ReadsBesideCommits(benchmark::State& state) {
  SqliteStore& store = readersStore();
  readsBesideCommits(
      state,
      [](const std::string& path, const std::string& value) {
        writerStore().set(Kind::plain, path, value);
      },
      [&store](const std::string& path, bool& found) {
        return store.get(Kind::plain, path, found);
      });
}
BENCHMARK(BM_ReadsBesideCommits)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadsBesideCommitsRaw(benchmark::State& state) {
  bench::RawDatabase reader(rawFile());
  static bench::RawDatabase writer(rawFile());
  readsBesideCommits(
      state,
      [](const std::string& path, const std::string& value) {
        writer.setInTransaction(path, value);
      },
      [&reader](const std::string& path, bool& found) {
        std::string value = reader.get(path);
        found = !value.empty();
        return value;
      });
}
BENCHMARK(BM_ReadsBesideCommitsRaw)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
