// The durable store: the library against raw SQLite statements with the same settings (WAL
// journal, full sync, secure delete), a set against the same upsert without the change feed, a
// batch against single sets, a compare-and-set against a set, a write against a bare synced 4 KiB
// write, many writers and readers against one, a small read beside a large value, the files' size
// after many sets of one value, and the cost against the number of attributes, the value size and
// the kind. Every write stores a new value, so every write syncs.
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
#include <optional>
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

// A durable store in the file `name`.db; its files open on its first call.
std::shared_ptr<SqliteStore> newStore(const std::string& name) {
  return std::make_shared<SqliteStore>(
      persist::SqliteLocation{benchFile(name + ".db"), benchFile("secret.key")});
}

// The durable store in the file `name`, made on first use and kept for the run.
const std::shared_ptr<SqliteStore>& store(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SqliteStore>> stores;
  const std::lock_guard<std::mutex> guard(mutex);
  auto& made = stores[name];
  if (made == nullptr) {
    made = newStore(name);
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

// A value of `size` bytes that differs from the one before in each of its 1,000-byte stretches:
// the counter's digits at the start of every one. SQLite writes again only the pages of a value
// of the same size whose bytes changed, so a large value with a new front alone would write one.
class ChangingValue {
 public:
  explicit ChangingValue(std::size_t size) : value_(size, 'v') {}
  const std::string& next() {
    constexpr std::size_t stretch = 1000;  // below the bytes of one page
    const std::string digits = std::to_string(++counter_);
    for (std::size_t at = 0; at < value_.size(); at += stretch) {
      digits.copy(&value_[at], std::min(digits.size(), value_.size() - at));
    }
    return value_;
  }

 private:
  std::string value_;
  long counter_ = 0;
};

// A database file by hand, with the store's settings. A store's file is read, listed and filled
// as the store keeps it; a new file gets the attributes as a store without a change feed keeps
// them, (kind, path, value) unique on (kind, path), and is set by hand. A failed call ends the
// program, so a baseline never times a statement that did nothing.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& file) {
    check(sqlite3_open_v2(file.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    sqlite3_busy_timeout(db_, 30000);
    execute(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
        "PRAGMA journal_size_limit=4194304; "
        "CREATE TABLE IF NOT EXISTS attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, "
        "value BLOB NOT NULL); "
        "CREATE UNIQUE INDEX IF NOT EXISTS attributes_by_path ON attributes (kind, path)");
    prepare("SELECT value FROM attributes WHERE kind = ?1 AND path = ?2", &get_);
    prepare(
        "INSERT INTO attributes (kind, path, value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (kind, path) DO UPDATE SET value = excluded.value",
        &set_);
    prepare("BEGIN IMMEDIATE", &begin_);
    prepare("COMMIT", &commit_);
    prepare("SELECT path FROM attributes WHERE kind = 0 AND path >= ?1 AND path < ?2 ORDER BY path",
            &list_);
  }
  ~RawDatabase() {
    for (sqlite3_stmt* statement : {get_, set_, begin_, commit_, list_}) {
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

  // A set of a file without the feed, in a transaction of its own, as the store commits one.
  void setInTransaction(const std::string& path, const std::string& value) {
    run(begin_);
    sqlite3_bind_int(set_, 1, 0);
    sqlite3_bind_blob64(set_, 2, path.data(), path.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(set_, 3, value.data(), value.size(), SQLITE_STATIC);
    run(set_);
    run(commit_);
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

  // Adds `count` plain attributes PREFIX0 ... to a store's file in one transaction, a fast way to
  // a large store. Their position is 0, as for attributes whose change the feed no longer holds.
  void fill(long count, const std::string& prefix = "fill/") {
    execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(count - 1) +
             ") INSERT OR REPLACE INTO attributes (kind, path, value, position) SELECT 0, CAST('" +
             prefix + "' || i AS BLOB), CAST('value ' || i AS BLOB), 0 FROM n; COMMIT")
                .c_str());
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK) {
      std::fprintf(stderr, "raw sqlite3: %s\n", sqlite3_errmsg(db_));
      std::abort();
    }
  }
  void execute(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  void prepare(const char* sql, sqlite3_stmt** statement) {
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr));
  }
  // Steps a statement that gives no rows.
  void run(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    check(result == SQLITE_DONE ? SQLITE_OK : result);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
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

// Reads of plain attributes in random order, by 1, 8 and 15 threads: the store, raw SQLite with a
// connection per thread, and the in-memory store; 1,000 attributes of 100 bytes, and a million
// attributes, more than the store keeps in memory. Nothing changes the file during the run, so
// the store answers the first set from the values it has read.
constexpr int readSetSize = 1000;
constexpr std::size_t readSetValueBytes = 100;
constexpr long manyAttributes = 1000000;

std::vector<std::string> numberedPaths(const std::string& prefix, long count) {
  std::vector<std::string> paths;
  for (long i = 0; i < count; ++i) {
    paths.push_back(prefix + std::to_string(i));
  }
  return paths;
}

const std::vector<std::string>& readSetPaths() {
  static const std::vector<std::string> paths = numberedPaths("bench:/reads/", readSetSize);
  return paths;
}

// Fills `target` with the read set, in one batch.
template <typename Target>
void fillReadSet(Target& target) {
  std::vector<persist::Write> writes;
  for (const std::string& path : readSetPaths()) {
    writes.push_back(persist::Write::set(Kind::plain, path, std::string(readSetValueBytes, 'r')));
  }
  target.apply(writes);
}

SqliteStore& filledReadSetStore() {
  SqliteStore& durable = *store("reads");
  fillReadSet(durable);
  return durable;
}

// Filled once, whichever thread comes first.
SqliteStore& readSetStore() {
  static SqliteStore& durable = filledReadSetStore();
  return durable;
}

// Reads by `read(path, found)` of random paths of `paths`; each thread its own order. A read that
// finds nothing ends the program.
template <typename Read>
void readRandomly(benchmark::State& state, const std::vector<std::string>& paths, Read read) {
  std::uint32_t random = 2463534242U + static_cast<std::uint32_t>(state.thread_index());
  bool allFound = true;
  for (auto _ : state) {
    random ^= random << 13;  // xorshift32
    random ^= random >> 17;
    random ^= random << 5;
    bool found = false;
    const std::string value = read(paths[random % paths.size()], found);
    allFound = allFound && found;
    benchmark::DoNotOptimize(value.data());
  }
  if (!allFound) {
    std::fprintf(stderr, "a read did not find its attribute\n");
    std::abort();
  }
  state.SetItemsProcessed(state.iterations());  // summed over threads: the aggregate throughput
}

void BM_ReadsRaw(benchmark::State& state) {
  readSetStore();
  RawDatabase raw(benchFile("reads.db"));  // each thread its own connection
  readRandomly(state, readSetPaths(), [&](const std::string& path, bool& found) {
    std::string value = raw.get(path);
    found = !value.empty();
    return value;
  });
}
BENCHMARK(BM_ReadsRaw)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ReadsStore(benchmark::State& state) {
  SqliteStore& durable = readSetStore();
  readRandomly(state, readSetPaths(), [&](const std::string& path, bool& found) {
    return durable.get(Kind::plain, path, found);
  });
}
BENCHMARK(BM_ReadsStore)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ReadsMemory(benchmark::State& state) {
  static persist::MemoryStore* const memory = [] {
    auto* made = new persist::MemoryStore;  // never freed: the threads share it to the end
    fillReadSet(*made);
    return made;
  }();
  readRandomly(state, readSetPaths(), [&](const std::string& path, bool& found) {
    return memory->get(Kind::plain, path, found);
  });
}
BENCHMARK(BM_ReadsMemory)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

// Sets of a value of `size` bytes at one path by hand, each in a transaction of its own, in the
// file `name` without the feed.
void rawSets(benchmark::State& state, const std::string& name, std::size_t size) {
  RawDatabase raw(benchFile(name + ".db"));
  ChangingValue value(size);
  for (auto _ : state) {
    raw.setInTransaction(writePath, value.next());
  }
}

// Sets of a value of `size` bytes at one path through the store `name`.
void storeSets(benchmark::State& state, const std::string& name, std::size_t size) {
  const auto& durable = store(name);
  ChangingValue value(size);
  for (auto _ : state) {
    durable->set(Kind::plain, writePath, value.next());
  }
}

// The store's set, its change in the feed included, against the same upsert by hand in a file
// without the feed's column and indexes: what the feed costs a set.
void BM_DurableWriteRaw(benchmark::State& state) { rawSets(state, "feedless", 26); }
BENCHMARK(BM_DurableWriteRaw)->Unit(benchmark::kMicrosecond);

void BM_DurableStoreSet(benchmark::State& state) { storeSets(state, "main", 26); }
BENCHMARK(BM_DurableStoreSet)->Unit(benchmark::kMicrosecond);

// The same for a value of 1 MiB, in files of their own.
constexpr std::size_t largeValue = 1 << 20;

void BM_LargeSetRaw(benchmark::State& state) { rawSets(state, "large-feedless", largeValue); }
BENCHMARK(BM_LargeSetRaw)->Unit(benchmark::kMicrosecond);

void BM_LargeSet(benchmark::State& state) { storeSets(state, "large", largeValue); }
BENCHMARK(BM_LargeSet)->Unit(benchmark::kMicrosecond);

// A compare-and-set whose condition holds, each with a new value, against the store's set above.
void BM_DurableCompareAndSet(benchmark::State& state) {
  const auto& durable = store("main");
  const std::string path = "bench:/compared";
  ChangingValue value(26);
  std::optional<std::string> stored = value.next();
  durable->set(Kind::plain, path, *stored);
  for (auto _ : state) {
    const std::string& next = value.next();
    if (!durable->compareAndSet(Kind::plain, path, stored, next)) {
      state.SkipWithError("the condition did not hold");
      break;
    }
    stored = next;
  }
}
BENCHMARK(BM_DurableCompareAndSet)->Unit(benchmark::kMicrosecond);

// 100 plain sets of 100 paths, each a new value: one batch through apply against 100 single sets.
// An iteration is the 100 writes.
constexpr int batchSize = 100;

std::string batchPath(int index) { return "batch:/" + std::to_string(index); }

void BM_DurableSets100(benchmark::State& state) {
  const auto& durable = store("batch");
  ChangingValue value(26);
  for (auto _ : state) {
    for (int i = 0; i < batchSize; ++i) {
      durable->set(Kind::plain, batchPath(i), value.next());
    }
  }
  state.SetItemsProcessed(state.iterations() * batchSize);
}
BENCHMARK(BM_DurableSets100)->Unit(benchmark::kMicrosecond);

void BM_DurableApply100(benchmark::State& state) {
  const auto& durable = store("batch");
  ChangingValue value(26);
  std::vector<persist::Write> writes;
  for (int i = 0; i < batchSize; ++i) {
    writes.push_back(persist::Write::set(Kind::plain, batchPath(i), ""));
  }
  for (auto _ : state) {
    for (auto& write : writes) {
      write.value = value.next();
    }
    durable->apply(writes);
  }
  state.SetItemsProcessed(state.iterations() * batchSize);
}
BENCHMARK(BM_DurableApply100)->Unit(benchmark::kMicrosecond);

// The files' size after 3,000 sets of a 100 KB value at one path, each a new value, in a store of
// its own: while the store is open, and once it is closed. A measurement, not a timing: the
// counters give the bytes of the database and its log, and their sum over the value's size.
double bytesOf(const std::string& file) {
  std::error_code absent;  // a log that the close removed counts 0
  const auto bytes = std::filesystem::file_size(file, absent);
  return absent ? 0.0 : static_cast<double>(bytes);
}

double filesSize(const std::string& database) {
  return bytesOf(database) + bytesOf(database + "-wal");
}

void BM_SizeAfterManySets(benchmark::State& state) {
  constexpr std::size_t valueSize = 100 * 1000;
  static int runs = 0;  // a new store each run, repetitions included
  for (auto _ : state) {
    const std::string name = "size" + std::to_string(++runs);
    const std::string database = benchFile(name + ".db");
    auto durable = newStore(name);
    ChangingValue value(valueSize);
    for (int i = 0; i < 3000; ++i) {
      durable->set(Kind::plain, "size:/one", value.next());
    }
    const double open = filesSize(database);
    durable.reset();
    const double closed = filesSize(database);
    state.counters["open_bytes"] = open;
    state.counters["closed_bytes"] = closed;
    state.counters["open_over_value"] = open / valueSize;
    state.counters["closed_over_value"] = closed / valueSize;
  }
}
BENCHMARK(BM_SizeAfterManySets)->Iterations(1)->Unit(benchmark::kMillisecond);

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

const std::vector<std::string>& manyPaths() {
  static const std::vector<std::string> paths = numberedPaths("fill/", manyAttributes);
  return paths;
}

// Filled once, whichever thread comes first.
SqliteStore& manyStore() {
  static SqliteStore& durable = *filledStore(manyAttributes);
  return durable;
}

void BM_ReadsOfManyRaw(benchmark::State& state) {
  manyStore();
  RawDatabase raw(benchFile("count" + std::to_string(manyAttributes) + ".db"));
  readRandomly(state, manyPaths(), [&](const std::string& path, bool& found) {
    std::string value = raw.get(path);
    found = !value.empty();
    return value;
  });
}
BENCHMARK(BM_ReadsOfManyRaw)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadsOfMany(benchmark::State& state) {
  SqliteStore& durable = manyStore();
  readRandomly(state, manyPaths(), [&](const std::string& path, bool& found) {
    return durable.get(Kind::plain, path, found);
  });
}
BENCHMARK(BM_ReadsOfMany)->Threads(1)->Threads(8)->UseRealTime();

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
