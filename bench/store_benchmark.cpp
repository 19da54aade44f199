// The durable store through the library against raw SQLite statements on the same file, with the
// same settings (WAL journal, full sync).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "persist/sqlite_store.h"
#include "vimo/vimo.h"

namespace {

// A private folder for the benchmark's store, removed when the program ends.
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

std::string benchFolder() {
  static const BenchFolder folder;
  return folder.path();
}

std::string databaseFile() { return benchFolder() + "/attributes.db"; }

// Makes the library use the durable store on the benchmark's file. Benchmarks of other stores may
// run in between, so every benchmark calls it.
void useDurableStore() {
  static const auto store = std::make_shared<persist::SqliteStore>(
      persist::SqliteLocation{databaseFile(), benchFolder() + "/secret.key"});
  if (persist::currentStore() != store) {
    persist::useStore(store);
    vimo::write("bench:/read", "a value of moderate length");
  }
}

// The same file with the store's settings and statements, by hand.
class RawDatabase {
 public:
  RawDatabase() {
    sqlite3_open_v2(databaseFile().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_busy_timeout(db_, 30000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v3(db_, "SELECT value FROM attributes WHERE kind = ?1 AND path = ?2", -1,
                       SQLITE_PREPARE_PERSISTENT, &get_, nullptr);
    sqlite3_prepare_v3(db_,
                       "INSERT INTO attributes (kind, path, value) VALUES (?1, ?2, ?3) "
                       "ON CONFLICT (kind, path) DO UPDATE SET value = excluded.value",
                       -1, SQLITE_PREPARE_PERSISTENT, &set_, nullptr);
  }
  ~RawDatabase() {
    sqlite3_finalize(get_);
    sqlite3_finalize(set_);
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

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
};

const std::string readPath = "bench:/read";
const std::string writePath = "bench:/write";
const std::string writeValue = "a value of moderate length";

void BM_DurableReadRaw(benchmark::State& state) {
  useDurableStore();
  RawDatabase raw;
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.get(readPath));
  }
}
BENCHMARK(BM_DurableReadRaw);

void BM_DurableRead(benchmark::State& state) {
  useDurableStore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimo::read(readPath));
  }
}
BENCHMARK(BM_DurableRead);

void BM_DurableWriteRaw(benchmark::State& state) {
  useDurableStore();
  RawDatabase raw;
  for (auto _ : state) {
    raw.set(writePath, writeValue);
  }
}
BENCHMARK(BM_DurableWriteRaw);

void BM_DurableWrite(benchmark::State& state) {
  useDurableStore();
  for (auto _ : state) {
    vimo::write(writePath, writeValue);
  }
}
BENCHMARK(BM_DurableWrite);

}  // namespace
