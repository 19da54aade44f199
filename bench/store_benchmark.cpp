// The durable store: the library against raw SQLite statements with the same settings (WAL
// journal, full sync, secure delete), a set against the same upsert without the change feed, a
// batch against single sets, a compare-and-set against a set, a write against a bare synced 4 KiB
// write, many writers and readers against one, four writer processes against one (and the same by
// hand), a small read beside a large value, the files' size after many sets of one value, and the
// cost against the number of attributes, the value size and the kind. Every write stores a new
// value, so every write syncs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lmdb_database.h"
#include "persist/sqlite_store.h"
#include "random_reads.h"
#include "raw_database.h"
#include "temp_folder.h"
#include "vimo/vimo.h"

namespace {

using bench::RawDatabase;
using Clock = std::chrono::steady_clock;
using persist::Kind;
using persist::SqliteStore;

// A file of the benchmark's private folder, removed when the program ends.
std::string benchFile(const std::string& name) {
  static const bench::TempFolder folder("vimo-bench");
  return folder.file(name);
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

// Random reads of `paths` by hand in the file `name`.db, each thread through a connection of its
// own.
void rawReads(benchmark::State& state, const std::string& name,
              const std::vector<std::string>& paths) {
  RawDatabase raw(benchFile(name + ".db"));
  bench::readRandomly(state, paths, [&](const std::string& path, bool& found) {
    std::string value = raw.get(path);
    found = !value.empty();
    return value;
  });
}

// Random reads of `paths` through `store`, of its own type, so that its get is called directly.
template <typename AnyStore>
void storeReads(benchmark::State& state, AnyStore& store, const std::vector<std::string>& paths) {
  bench::readRandomly(state, paths, [&](const std::string& path, bool& found) {
    return store.get(Kind::plain, path, found);
  });
}

void BM_ReadsRaw(benchmark::State& state) {
  readSetStore();
  rawReads(state, "reads", readSetPaths());
}
BENCHMARK(BM_ReadsRaw)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ReadsStore(benchmark::State& state) { storeReads(state, readSetStore(), readSetPaths()); }
BENCHMARK(BM_ReadsStore)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

void BM_ReadsMemory(benchmark::State& state) {
  static persist::MemoryStore* const memory = [] {
    auto* made = new persist::MemoryStore;  // never freed: the threads share it to the end
    fillReadSet(*made);
    return made;
  }();
  storeReads(state, *memory, readSetPaths());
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

// The same sets in LMDB, which writes a value in place of the pages it replaces, without a log.
void BM_LargeSetLmdb(benchmark::State& state) {
  bench::LmdbDatabase lmdb(benchFile("large-lmdb"));
  ChangingValue value(largeValue);
  for (auto _ : state) {
    lmdb.setInTransaction(writePath, value.next());
  }
}
BENCHMARK(BM_LargeSetLmdb)->Unit(benchmark::kMicrosecond);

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

// bench/writer_process with `arguments`, talked to through its standard input and output. Its
// input closes when this goes, and then it ends.
class WriterProcess {
 public:
  explicit WriterProcess(const std::vector<std::string>& arguments) {
    std::vector<char*> command{const_cast<char*>(WRITER_PROCESS_FILE)};
    for (const std::string& argument : arguments) {
      command.push_back(const_cast<char*>(argument.c_str()));
    }
    command.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      ::execv(WRITER_PROCESS_FILE, command.data());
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

  bool send(char command) { return input_ >= 0 && ::write(input_, &command, 1) == 1; }
  // Closes its input, which ends a writer's writes.
  void stop() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }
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
    WriterProcess writer({benchFile("feed.db"), benchFile("secret.key")});
    std::vector<double> latencies;
    std::uint64_t position = reader->feedEnd();
    for (int i = 0; i < 200; ++i) {
      if (!writer.send('w')) {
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
    WriterProcess other({benchFile("beside.db"), benchFile("secret.key"), "8"});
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

// What a writer process answered once it stopped: its read system calls, each path with the writes
// it got, and every write: when it returned and how long it took.
struct WriterReport {
  long long reads = 0;
  std::vector<std::pair<std::string, long>> written;
  std::vector<std::pair<Clock::time_point, double>> calls;  // return time, seconds taken
};

bool readReport(std::FILE* answers, WriterReport& report) {
  if (answers == nullptr || std::fscanf(answers, " io %lld", &report.reads) != 1) {
    return false;
  }
  char path[256];
  long count = 0;
  while (std::fscanf(answers, " written %255s %ld", path, &count) == 2) {
    report.written.emplace_back(path, count);
  }
  long long end = 0;
  long long took = 0;
  while (std::fscanf(answers, "%lld %lld", &end, &took) == 2) {
    report.calls.emplace_back(Clock::time_point(std::chrono::nanoseconds(end)),
                              static_cast<double>(took) / 1e9);
  }
  return !report.written.empty();
}

// The calls of `reports` (all of them, or the first's alone) that returned within one of
// `windows`: the seconds they took, sorted, and the fewest calls of one process.
struct CallsWithin {
  std::vector<double> took;
  std::size_t fewest = SIZE_MAX;
};

CallsWithin callsWithin(
    const std::vector<WriterReport>& reports, bool all,
    const std::vector<std::pair<Clock::time_point, Clock::time_point>>& windows) {
  CallsWithin result;
  std::vector<double>& took = result.took;
  for (std::size_t p = 0; p < (all ? reports.size() : 1); ++p) {
    std::size_t within = 0;
    for (const auto& [end, seconds] : reports[p].calls) {
      for (const auto& [from, to] : windows) {
        if (end > from && end <= to) {
          ++within;
          took.push_back(seconds);
        }
      }
    }
    result.fewest = std::min(result.fewest, within);
  }
  std::sort(took.begin(), took.end());
  return result;
}

double secondsOf(const std::vector<std::pair<Clock::time_point, Clock::time_point>>& windows) {
  double seconds = 0;
  for (const auto& [from, to] : windows) {
    seconds += std::chrono::duration<double>(to - from).count();
  }
  return seconds;
}

// Four writer processes of one thread each, through the store or by hand (`raw`), each writing a
// path of its own as fast as it can: by turns of 0.6 s the first alone, then all four,
// four times each, so that both meet the disk of the same seconds. Counted are the calls that
// returned within the turns, less the first 150 ms of each (a raw writer may sleep 100 ms in
// SQLite's busy handler). Counters: the writes per second of one process and of four, and four over
// one; the fewest writes of one of the four against their mean; the longest call against the median
// call, of one and of four, and the 99th percentile call of four against their median; and the read
// and write system calls per write of the three that write only beside the others (from /proc:
// pread and pwrite, and the pipe's few). Each path must hold the count of its process's writes, so
// every write counted was stored.
void writerProcesses(benchmark::State& state, bool raw) {
  constexpr std::size_t processes = 4;
  constexpr auto turn = std::chrono::milliseconds(600);
  constexpr auto settle = std::chrono::milliseconds(150);
  const std::string database = benchFile(raw ? "processes-raw.db" : "processes.db");
  std::function<std::string(const std::string&)> stored;
  std::unique_ptr<RawDatabase> rawFile;
  if (raw) {
    rawFile = std::make_unique<RawDatabase>(database);  // made before its writers open it
    stored = [&rawFile](const std::string& path) { return rawFile->get(path); };
  } else {
    const auto& durable = store("processes");
    stored = [&durable](const std::string& path) {
      bool found = false;
      return durable->get(Kind::plain, path, found);
    };
  }
  for (auto _ : state) {
    // Started one at a time and paused once they write: SQLite's own busy handler could leave
    // a raw writer starting among the others without a first write for its whole timeout.
    std::vector<std::unique_ptr<WriterProcess>> writers;
    for (std::size_t p = 0; p < processes; ++p) {
      writers.push_back(std::make_unique<WriterProcess>(
          raw ? std::vector<std::string>{"--raw", database, "1"}
              : std::vector<std::string>{database, benchFile("secret.key"), "1"}));
      char line[16] = {};
      if (writers.back()->answers() == nullptr ||
          std::fgets(line, sizeof line, writers.back()->answers()) == nullptr) {
        state.SkipWithError("a writer process did not start writing");
        return;
      }
      writers.back()->send('p');
    }
    writers.front()->send('w');
    // Tells every writer but the first to pause (`command` 'p') or write again ('w').
    const auto others = [&writers](char command) {
      for (std::size_t p = 1; p < writers.size(); ++p) {
        writers[p]->send(command);
      }
    };
    std::vector<std::pair<Clock::time_point, Clock::time_point>> alone;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> together;
    for (int round = 0; round < 4; ++round) {
      for (auto* windows : {&alone, &together}) {
        others(windows == &alone ? 'p' : 'w');
        const auto from = Clock::now() + settle;
        std::this_thread::sleep_for(turn);
        windows->emplace_back(from, Clock::now());
      }
    }
    for (const auto& writer : writers) {
      writer->stop();
    }
    std::vector<WriterReport> reports(processes);
    for (std::size_t p = 0; p < processes; ++p) {
      if (!readReport(writers[p]->answers(), reports[p])) {
        state.SkipWithError("a writer process did not report");
        return;
      }
      for (const auto& [path, count] : reports[p].written) {
        if (stored(path) != std::to_string(count)) {
          state.SkipWithError("a path does not hold its last write");
          return;
        }
      }
    }
    const std::vector<double> one = callsWithin(reports, false, alone).took;
    const CallsWithin ofFour = callsWithin(reports, true, together);
    const std::vector<double>& four = ofFour.took;
    if (one.empty() || four.empty()) {
      state.SkipWithError("the writers did not write");
      return;
    }
    const double oneRate = static_cast<double>(one.size()) / secondsOf(alone);
    const double fourRate = static_cast<double>(four.size()) / secondsOf(together);
    state.SetIterationTime(secondsOf(alone) + secondsOf(together));
    state.counters["one_writes_per_second"] = oneRate;
    state.counters["four_writes_per_second"] = fourRate;
    state.counters["four_over_one"] = fourRate / oneRate;
    state.counters["fewest_over_mean"] =
        static_cast<double>(ofFour.fewest * processes) / static_cast<double>(four.size());
    state.counters["four_longest_over_median"] = four.back() / four[four.size() / 2];
    state.counters["four_p99_over_median"] = four[four.size() * 99 / 100] / four[four.size() / 2];
    state.counters["one_longest_over_median"] = one.back() / one[one.size() / 2];
    double reads = 0;
    double calls = 0;
    for (std::size_t p = 1; p < processes; ++p) {
      reads += static_cast<double>(reports[p].reads);
      calls += static_cast<double>(reports[p].calls.size());
    }
    state.counters["reads_per_write"] = reads / calls;
  }
}

void BM_WriterProcesses(benchmark::State& state) { writerProcesses(state, false); }
BENCHMARK(BM_WriterProcesses)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WriterProcessesRaw(benchmark::State& state) { writerProcesses(state, true); }
BENCHMARK(BM_WriterProcessesRaw)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  rawReads(state, "count" + std::to_string(manyAttributes), manyPaths());
}
BENCHMARK(BM_ReadsOfManyRaw)->Threads(1)->Threads(8)->UseRealTime();

void BM_ReadsOfMany(benchmark::State& state) { storeReads(state, manyStore(), manyPaths()); }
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
