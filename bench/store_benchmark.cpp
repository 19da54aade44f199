// The durable store: the library against raw SQLite statements on the same file with the same
// settings (WAL journal, full sync), a write against a bare synced 4 KiB write, many writers and
// readers against one, a small read beside a large value, and the cost against the number of
// attributes, the value size and the kind. Every write stores a new value, so every write syncs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"
#include "vimo/vimo.h"

namespace {

using Clock = std::chrono::steady_clock;
using persist::Kind;
using persist::SqliteStore;

// A private folder for the benchmark's stores, removed when the program ends.
class BenchFolder {
 public:
  BenchFolder() : path_((std::filesystem::temp_directory_path() / "vimo-bench-XXXXXX").string()) {
    if (::mkdtemp(path_.data()) == nullptr) {
      std::abort();
    }
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string benchFile(const std::string& name) {
  static const BenchFolder folder;
  return folder.path() + "/" + name;
}

// The durable store in the file `name`, made on first use and kept for the run.
const std::shared_ptr<SqliteStore>& store(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SqliteStore>> stores;
  const std::lock_guard<std::mutex> guard(mutex);
  auto& made = stores[name];
  if (made == nullptr) {
    made = std::make_shared<SqliteStore>(
        persist::SqliteLocation{benchFile(name + ".db"), benchFile("secret.key")});
    made->set(Kind::plain, "bench:/made", "");  // creates the file and its tables
  }
  return made;
}

// Makes the library use the store "main". Benchmarks of other stores may run in between, so every
// benchmark through the library calls it.
void useDurableStore() {
  const auto& main = store("main");
  if (persist::currentStore() != main) {
    persist::useStore(main);
    vimo::write("bench:/read", "a value of moderate length");
  }
}

// A value of `size` bytes that differs from the one before: the counter's digits in front.
class ChangingValue {
 public:
  explicit ChangingValue(std::size_t size) : value_(size, 'v') {}
  const std::string& next() {
    const std::string digits = std::to_string(++counter_);
    value_.replace(0, std::min(digits.size(), value_.size()), digits, 0, value_.size());
    return value_;
  }

 private:
  std::string value_;
  long counter_ = 0;
};

// The same file with the store's settings and statements, by hand.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 30000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db_, "SELECT value FROM attributes WHERE kind = ?1 AND path = ?2", -1,
                       SQLITE_PREPARE_PERSISTENT, &get_, nullptr);
    sqlite3_prepare_v3(db_,
                       "INSERT INTO attributes (kind, path, value) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (kind, path) DO UPDATE SET value = excluded.value",
                       -1, SQLITE_PREPARE_PERSISTENT, &set_, nullptr);
    sqlite3_prepare_v3(db_,
                       "INSERT INTO changes (kind, path, removed, value) VALUES (0, ?1, 0, ?2)", -1,
                       SQLITE_PREPARE_PERSISTENT, &change_, nullptr);
    sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr);
    sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr);
    sqlite3_prepare_v3(db_,
                       "SELECT path FROM attributes WHERE kind = 0 AND path >= ?1 AND path < ?2 "
                       "ORDER BY path",
                       -1, SQLITE_PREPARE_PERSISTENT, &list_, nullptr);
  }
  ~RawDatabase() {
    for (sqlite3_stmt* statement : {get_, set_, change_, begin_, commit_, list_}) {
      sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
  }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  std::string get(const std::string& path) {
    sqlite3_bind_int(get_, 1, 0);
    sqlite3_bind_blob64(get_, 2, path.data(), path.size(), SQLITE_STATIC);
    std::string value;
    if (sqlite3_step(get_) == SQLITE_ROW) {
      value.assign(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(get_, 0)));
    }
    sqlite3_reset(get_);
    return value;
  }

  void set(const std::string& path, const std::string& value) {
    sqlite3_bind_int(set_, 1, 0);
    sqlite3_bind_blob64(set_, 2, path.data(), path.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(set_, 3, value.data(), value.size(), SQLITE_STATIC);
    sqlite3_step(set_);
    sqlite3_reset(set_);
  }

  // The store's work for a set, in one transaction: the attribute, and its change in the feed
  // unless `withoutChange`.
  void setInTransaction(const std::string& path, const std::string& value,
                        bool withoutChange = false) {
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    set(path, value);
    if (!withoutChange) {
      sqlite3_bind_blob64(change_, 1, path.data(), path.size(), SQLITE_STATIC);
      sqlite3_bind_blob64(change_, 2, value.data(), value.size(), SQLITE_STATIC);
      sqlite3_step(change_);
      sqlite3_reset(change_);
    }
    sqlite3_step(commit_);
    sqlite3_reset(commit_);
  }

  // The plain paths from `from` up to `to`, in byte order.
  std::vector<std::string> list(const std::string& from, const std::string& to) {
    sqlite3_bind_blob64(list_, 1, from.data(), from.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(list_, 2, to.data(), to.size(), SQLITE_STATIC);
    std::vector<std::string> paths;
    while (sqlite3_step(list_) == SQLITE_ROW) {
      paths.emplace_back(static_cast<const char*>(sqlite3_column_blob(list_, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(list_, 0)));
    }
    sqlite3_reset(list_);
    return paths;
  }

  // Adds `count` plain attributes PREFIX0 ... in one transaction, a fast way to a large store.
  void fill(long count, const std::string& prefix = "fill/") {
    sqlite3_exec(
        db_,
        ("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count - 1) +
         ") INSERT OR REPLACE INTO attributes (kind, path, value) SELECT 0, CAST('" + prefix +
         "' || i AS BLOB), CAST('value ' || i AS BLOB) FROM n; COMMIT")
            .c_str(),
        nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* change_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
};

const std::string readPath = "bench:/read";
const std::string writePath = "bench:/write";

void BM_DurableReadRaw(benchmark::State& state) {
  useDurableStore();
  RawDatabase raw(benchFile("main.db"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.get(readPath));
  }
}
BENCHMARK(BM_DurableReadRaw);

void BM_DurableRead(benchmark::State& state) {
  if (state.thread_index() == 0) {  // the others wait for it at the start of the loop
    useDurableStore();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimo::read(readPath));
  }
  state.SetItemsProcessed(state.iterations());  // summed over threads: the aggregate throughput
}
BENCHMARK(BM_DurableRead);
BENCHMARK(BM_DurableRead)->Name("BM_DurableReadThreads")->ThreadRange(1, 8)->UseRealTime();

// The store alone, without the library, for reference.
void BM_DurableStoreGet(benchmark::State& state) {
  const auto& durable = store("main");
  if (state.thread_index() == 0) {
    durable->set(Kind::plain, readPath, "a value of moderate length");
  }
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(durable->get(Kind::plain, readPath, found));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableStoreGet)->Name("BM_DurableStoreGetThreads")->ThreadRange(1, 8)->UseRealTime();

// The store's statements by hand: the attribute and its change in the feed.
void BM_DurableWriteRaw(benchmark::State& state) {
  useDurableStore();
  RawDatabase raw(benchFile("main.db"));
  ChangingValue value(26);
  for (auto _ : state) {
    raw.setInTransaction(writePath, value.next());
  }
}
BENCHMARK(BM_DurableWriteRaw)->Unit(benchmark::kMicrosecond);

// The same transaction without the change, as a store without a change feed would write it.
void BM_DurableWriteRawWithoutFeed(benchmark::State& state) {
  useDurableStore();
  RawDatabase raw(benchFile("main.db"));
  ChangingValue value(26);
  for (auto _ : state) {
    raw.setInTransaction(writePath, value.next(), true);
  }
}
BENCHMARK(BM_DurableWriteRawWithoutFeed)->Unit(benchmark::kMicrosecond);

void BM_DurableWrite(benchmark::State& state) {
  useDurableStore();
  ChangingValue value(26);
  for (auto _ : state) {
    vimo::write(writePath, value.next());
  }
}
BENCHMARK(BM_DurableWrite)->Unit(benchmark::kMicrosecond);

// The floor of a durable write: one 4 KiB page written in place and synced, on the same file
// system as the store.
void BM_PwriteFdatasync(benchmark::State& state) {
  const std::string file = benchFile("pages");
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::string page(4096, 'p');
  long counter = 0;
  for (auto _ : state) {
    page[0] = static_cast<char>('a' + ++counter % 26);
    if (::pwrite(descriptor, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size()) ||
        ::fdatasync(descriptor) != 0) {
      state.SkipWithError("the write failed");
    }
  }
  ::close(descriptor);
}
BENCHMARK(BM_PwriteFdatasync)->Unit(benchmark::kMicrosecond);

// THREADS threads, each writing a path of its own through the library as fast as it can for one
// second. Counters: the aggregate writes per second; the fewest writes of one thread against
// the mean; the longest call against the median call.
void BM_DurableWriteThreads(benchmark::State& state) {
  useDurableStore();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> calls(threads);
    std::vector<std::thread> writers;
    const auto start = Clock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        ChangingValue value(26);
        const std::string path = "threads:/" + std::to_string(t);
        while (!stop.load(std::memory_order_relaxed)) {
          const auto before = Clock::now();
          vimo::write(path, value.next());
          calls[t].push_back(std::chrono::duration<double>(Clock::now() - before).count());
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (auto& writer : writers) {
      writer.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    std::vector<double> all;
    std::size_t fewest = calls[0].size();
    for (const auto& thread : calls) {
      all.insert(all.end(), thread.begin(), thread.end());
      fewest = std::min(fewest, thread.size());
    }
    std::sort(all.begin(), all.end());
    const double mean = static_cast<double>(all.size()) / static_cast<double>(threads);
    state.counters["writes_per_second"] = static_cast<double>(all.size()) / elapsed;
    state.counters["fewest_over_mean"] = static_cast<double>(fewest) / mean;
    state.counters["longest_over_median"] = all.back() / all[all.size() / 2];
  }
}
BENCHMARK(BM_DurableWriteThreads)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Listing 100,000 paths under a prefix, among 10,000 others before and after it, against the
// same range query by hand.
constexpr long listed = 100000;

const std::shared_ptr<SqliteStore>& listStore() {
  static const bool filled = [] {
    store("list");
    RawDatabase raw(benchFile("list.db"));
    raw.fill(5000, "before/");
    raw.fill(listed, "list/");
    raw.fill(5000, "more/");
    return true;
  }();
  static_cast<void>(filled);
  return store("list");
}

void BM_ListRaw(benchmark::State& state) {
  listStore();
  RawDatabase raw(benchFile("list.db"));
  for (auto _ : state) {
    const auto paths = raw.list("list/", "list0");
    if (paths.size() != listed) {
      state.SkipWithError("the range holds other paths");
    }
    benchmark::DoNotOptimize(paths.data());
  }
}
BENCHMARK(BM_ListRaw)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  const auto& durable = listStore();
  for (auto _ : state) {
    const auto paths = durable->list(Kind::plain, "list/");
    if (paths.size() != listed) {
      state.SkipWithError("the listing holds other paths");
    }
    benchmark::DoNotOptimize(paths.data());
  }
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

// bench/writer_process on the store `database`, writing from `threads` threads if given, talked
// to through its standard input and output. Its input closes when this goes, and then it ends.
class WriterProcess {
 public:
  WriterProcess(const std::string& database, const std::string& keyFile,
                const char* threads = nullptr) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::execl(WRITER_PROCESS_FILE, WRITER_PROCESS_FILE, database.c_str(), keyFile.c_str(), threads,
              nullptr);
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    answers_ = ::fdopen(fromChild[0], "r");
  }
  ~WriterProcess() {
    if (input_ >= 0) {
      ::close(input_);
    }
    if (answers_ != nullptr) {
      std::fclose(answers_);
    }
    if (child_ > 0) {
      ::waitpid(child_, nullptr, 0);
    }
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool ask() { return input_ >= 0 && ::write(input_, "w", 1) == 1; }
  std::FILE* answers() const { return answers_; }

 private:
  pid_t child_ = -1;
  int input_ = -1;
  std::FILE* answers_ = nullptr;
};

// Times in milliseconds, as the iteration's time (their sum) and the counters median_ms and
// longest_ms.
void reportMilliseconds(benchmark::State& state, std::vector<double> times) {
  if (times.empty()) {
    return;
  }
  std::sort(times.begin(), times.end());
  double total = 0;
  for (const double time : times) {
    total += time;
  }
  state.SetIterationTime(total / 1000.0);
  state.counters["median_ms"] = times[times.size() / 2];
  state.counters["longest_ms"] = times.back();
}

// Another process writes an attribute, 200 times, and this one reads the change from the feed.
// The latency of a change runs from just before the writer's set to the reader's return with it,
// so it holds the write's own sync too. Counters: the median and the longest, in milliseconds.
void BM_FeedLatencyAcrossProcesses(benchmark::State& state) {
  const auto& reader = store("feed");
  for (auto _ : state) {
    WriterProcess writer(benchFile("feed.db"), benchFile("secret.key"));
    std::vector<double> latencies;
    std::uint64_t position = reader->feedEnd();
    for (int i = 0; i < 200; ++i) {
      if (!writer.ask()) {
        state.SkipWithError("the writer is gone");
        break;
      }
      std::vector<persist::Change> changes;
      while (changes.empty()) {
        changes = reader->changesAfter(position, 1, std::chrono::seconds(5));
      }
      const auto seen = Clock::now();
      position = changes[0].position;
      long long before = 0;
      if (writer.answers() == nullptr || std::fscanf(writer.answers(), "%lld", &before) != 1) {
        state.SkipWithError("the writer did not answer");
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(
                              seen - Clock::time_point(std::chrono::nanoseconds(before)))
                              .count());
    }
    reportMilliseconds(state, latencies);
  }
}
BENCHMARK(BM_FeedLatencyAcrossProcesses)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Another process writes with 8 threads as fast as it can, while this one writes 200 times
// alone: how long a writer waits for its turn beside the group commits of another process.
// Counters: the median and the longest of this process's writes, in milliseconds.
void BM_DurableWriteBesideAnotherProcess(benchmark::State& state) {
  const auto& durable = store("beside");
  durable->set(Kind::plain, "alone:/0", "made before the other process starts");
  for (auto _ : state) {
    WriterProcess other(benchFile("beside.db"), benchFile("secret.key"), "8");
    char line[16] = {};
    if (other.answers() == nullptr || std::fgets(line, sizeof line, other.answers()) == nullptr) {
      state.SkipWithError("the other process did not start writing");
      return;
    }
    ChangingValue value(26);
    std::vector<double> calls;
    for (int i = 0; i < 200; ++i) {
      const auto before = Clock::now();
      durable->set(Kind::plain, "alone:/0", value.next());
      calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    reportMilliseconds(state, calls);
  }
}
BENCHMARK(BM_DurableWriteBesideAnotherProcess)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A small value read from a store where it has a large neighbour, or none.
void smallRead(benchmark::State& state, const std::string& name, bool largeNeighbour) {
  const auto& durable = store(name);
  for (int i = 0; i < 100; ++i) {
    durable->set(Kind::plain, "n:/" + std::to_string(1000 + i), "a value of moderate length");
  }
  durable->set(Kind::plain, "n:/1050+", largeNeighbour ? std::string(1 << 20, 'L') : "small");
  const std::string path = "n:/1050";
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(durable->get(Kind::plain, path, found));
  }
}

void BM_SmallReadAlone(benchmark::State& state) { smallRead(state, "alone", false); }
BENCHMARK(BM_SmallReadAlone);

void BM_SmallReadBesideLarge(benchmark::State& state) { smallRead(state, "beside", true); }
BENCHMARK(BM_SmallReadBesideLarge);

// The cost against the number of stored attributes: a read and a write of one of them.
const std::shared_ptr<SqliteStore>& filledStore(long count) {
  const std::string name = "count" + std::to_string(count);
  const auto& durable = store(name);
  bool found = false;
  durable->get(Kind::plain, "fill/" + std::to_string(count - 1), found);
  if (!found) {
    RawDatabase(benchFile(name + ".db")).fill(count);
  }
  return durable;
}

void BM_ReadByCount(benchmark::State& state) {
  const auto& durable = filledStore(state.range(0));
  const std::string path = "fill/" + std::to_string(state.range(0) / 2);
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(durable->get(Kind::plain, path, found));
  }
}
BENCHMARK(BM_ReadByCount)->Arg(100)->Arg(10000)->Arg(1000000);

void BM_WriteByCount(benchmark::State& state) {
  const auto& durable = filledStore(state.range(0));
  const std::string path = "fill/" + std::to_string(state.range(0) / 2);
  ChangingValue value(26);
  for (auto _ : state) {
    durable->set(Kind::plain, path, value.next());
  }
}
BENCHMARK(BM_WriteByCount)->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The cost against the value size and the kind: a read and a write of one value of that size.
void readBySize(benchmark::State& state, Kind kind) {
  const auto& durable = store("sizes");
  const std::string path = "size:/" + std::to_string(state.range(0));
  ChangingValue value(static_cast<std::size_t>(state.range(0)));
  durable->set(kind, path, value.next());
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(durable->get(kind, path, found));
  }
}

void writeBySize(benchmark::State& state, Kind kind) {
  const auto& durable = store("sizes");
  const std::string path = "size:/" + std::to_string(state.range(0));
  ChangingValue value(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    durable->set(kind, path, value.next());
  }
}

void BM_ReadBySize(benchmark::State& state) { readBySize(state, Kind::plain); }
void BM_SecretReadBySize(benchmark::State& state) { readBySize(state, Kind::secret); }
void BM_WriteBySize(benchmark::State& state) { writeBySize(state, Kind::plain); }
void BM_SecretWriteBySize(benchmark::State& state) { writeBySize(state, Kind::secret); }
BENCHMARK(BM_ReadBySize)->RangeMultiplier(100)->Range(10, 1000000);
BENCHMARK(BM_SecretReadBySize)->RangeMultiplier(100)->Range(10, 1000000);
BENCHMARK(BM_WriteBySize)->RangeMultiplier(100)->Range(10, 1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SecretWriteBySize)
    ->RangeMultiplier(100)
    ->Range(10, 1000000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
