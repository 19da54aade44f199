// The registry store of Windows: vimo::read and vimo::write (a set with its change feed) against
// the same registry calls made by hand on the same key (one query into a buffer of the same size;
// one set and one flush); a read of a missing attribute by a store that has not written, against
// one query by hand; the time until a change of another process comes out of the feed, on a
// store without removals and on one that keeps 20,000; and the writes of a store whose kept
// removals leave the feed one a write.
// Every write stores a new value. Under Wine, each registry call is a round trip to the Wine
// server. Started as `vimo_benchmarks --feed-writer KEY`, the program is that other process.
#include <benchmark/benchmark.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "persist/registry_store.h"
#include "vimo/vimo.h"

namespace {

// A key of the benchmark's own under HKEY_CURRENT_USER, removed with all it holds at the end.
class BenchKey {
 public:
  BenchKey() : name_("Software\\vimo-bench\\" + std::to_string(GetCurrentProcessId())) {}
  ~BenchKey() { RegDeleteTreeW(HKEY_CURRENT_USER, wide(name_).c_str()); }
  BenchKey(const BenchKey&) = delete;
  BenchKey& operator=(const BenchKey&) = delete;

  const std::string& name() const { return name_; }

  // The subkey of the plain attributes, opened as the store opens it.
  HKEY openPlain() const {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, wide(name_ + "\\plain").c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS) {
      std::abort();
    }
    return handle;
  }

  static std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

 private:
  std::string name_;
};

const BenchKey& benchKey() {
  static const BenchKey key;
  return key;
}

const std::string path = "display:/brightness";
const std::wstring pathName = L"display:/brightness";  // its value name
const std::string stored = "a value of 32 bytes, as settings";

// The library on the registry store of the benchmark's key, with `stored` at `path`.
void useBenchStore() {
  static const bool done = [] {
    persist::useStore(std::make_shared<persist::RegistryStore>(benchKey().name()));
    vimo::write(path, stored);
    return true;
  }();
  (void)done;
}

void BM_RegistryRead(benchmark::State& state) {
  useBenchStore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimo::read(path));
  }
}
BENCHMARK(BM_RegistryRead);

// One query of the value `name` of `handle` into a buffer of 256 bytes, as the store makes it.
LSTATUS queryByHand(HKEY handle, const std::wstring& name) {
  std::string data(256, '\0');
  DWORD type = 0;
  auto size = static_cast<DWORD>(data.size());
  const LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &size);
  data.resize(status == ERROR_SUCCESS ? size : 0);
  benchmark::DoNotOptimize(data);
  return status;
}

void BM_RegistryReadByHand(benchmark::State& state) {
  useBenchStore();
  const HKEY handle = benchKey().openPlain();
  for (auto _ : state) {
    if (queryByHand(handle, pathName) != ERROR_SUCCESS) {
      state.SkipWithError("the query failed");
      break;
    }
  }
  RegCloseKey(handle);
}
BENCHMARK(BM_RegistryReadByHand);

// A read of an attribute that is not there, through a store that has not written, as in a
// process that only reads; against the same query by hand.
const std::string missingPath = "display:/missing";
const std::wstring missingName = L"display:/missing";

void BM_RegistryReadMissing(benchmark::State& state) {
  useBenchStore();
  persist::RegistryStore reader(benchKey().name());
  for (auto _ : state) {
    bool found = false;
    benchmark::DoNotOptimize(reader.get(persist::Kind::plain, missingPath, found));
    if (found) {
      state.SkipWithError("the attribute is there");
      break;
    }
  }
}
BENCHMARK(BM_RegistryReadMissing);

void BM_RegistryReadMissingByHand(benchmark::State& state) {
  useBenchStore();
  const HKEY handle = benchKey().openPlain();
  for (auto _ : state) {
    if (queryByHand(handle, missingName) != ERROR_FILE_NOT_FOUND) {
      state.SkipWithError("the query found a value, or failed");
      break;
    }
  }
  RegCloseKey(handle);
}
BENCHMARK(BM_RegistryReadMissingByHand);

// Two values of the same size, taken in turn, so that every write changes the value.
const std::string& nextValue(std::size_t& i) {
  static const std::string values[] = {std::string(32, 'a'), std::string(32, 'b')};
  return values[i++ % 2];
}

void BM_RegistryWrite(benchmark::State& state) {
  useBenchStore();
  std::size_t i = 0;
  for (auto _ : state) {
    vimo::write(path, nextValue(i));
  }
}
BENCHMARK(BM_RegistryWrite);

void BM_RegistryWriteByHand(benchmark::State& state) {
  useBenchStore();
  const HKEY handle = benchKey().openPlain();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& value = nextValue(i);
    if (RegSetValueExW(handle, pathName.c_str(), 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(value.data()),
                       static_cast<DWORD>(value.size())) != ERROR_SUCCESS ||
        RegFlushKey(handle) != ERROR_SUCCESS) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  RegCloseKey(handle);
}
BENCHMARK(BM_RegistryWriteByHand);

std::int64_t ticksNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);  // one clock for every process of the machine
  return now.QuadPart;
}

// The other process: sets feed:/sent to the clock's ticks at the start of each set, 50 times a
// second, until it is ended.
int runFeedWriter(const std::string& key) {
  persist::RegistryStore store(key);
  for (;;) {
    store.set(persist::Kind::plain, "feed:/sent", std::to_string(ticksNow()));
    Sleep(20);
  }
}

// The number of values in `key` under HKEY_CURRENT_USER.
DWORD valuesIn(const std::string& key) {
  HKEY handle = nullptr;
  DWORD values = 0;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, BenchKey::wide(key).c_str(), 0, KEY_QUERY_VALUE, &handle) ==
      ERROR_SUCCESS) {
    RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(handle);
  }
  return values;
}

// Makes `count` removals through `store`: each path set, then removed.
void keepRemovals(persist::RegistryStore& store, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string removed = "removed:/" + std::to_string(i);
    store.set(persist::Kind::plain, removed, "r");
    store.remove(persist::Kind::plain, removed);
  }
}

// The median and the longest of `times`, as counters.
void countMedianAndLongest(benchmark::State& state, std::vector<double> times, const char* unit) {
  if (times.empty()) {
    return;
  }
  std::sort(times.begin(), times.end());
  state.counters[std::string("median_") + unit] = times[times.size() / 2];
  state.counters[std::string("longest_") + unit] = times.back();
}

// The time from the start of a set in another process to the change's arrival from
// changesAfter here, waiting, on a store that keeps state.range(0) removals; its median and
// longest over the iterations are counters.
void BM_RegistryFeedLatency(benchmark::State& state) {
  const std::string key = benchKey().name() + "\\feed-" + std::to_string(state.range(0));
  persist::RegistryStore store(key);
  keepRemovals(store, state.range(0));
  std::wstring program(MAX_PATH, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), MAX_PATH));
  std::wstring line = L"\"" + program + L"\" --feed-writer " + BenchKey::wide(key);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION writer{};
  if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &writer) == FALSE) {
    state.SkipWithError("cannot start the writer");
    return;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> latencies;
  std::uint64_t position = store.feedEnd();
  for (auto _ : state) {
    const std::vector<persist::Change> changes =
        store.changesAfter(position, 1, std::chrono::seconds(10));
    const std::int64_t arrived = ticksNow();
    if (changes.empty()) {
      state.SkipWithError("no change came");
      break;
    }
    position = changes.back().position;
    latencies.push_back(1000.0 * static_cast<double>(arrived - std::stoll(changes.back().value)) /
                        static_cast<double>(frequency.QuadPart));
  }
  TerminateProcess(writer.hProcess, 0);
  WaitForSingleObject(writer.hProcess, INFINITE);
  CloseHandle(writer.hThread);
  CloseHandle(writer.hProcess);
  countMedianAndLongest(state, latencies, "ms");
}
BENCHMARK(BM_RegistryFeedLatency)
    ->Arg(0)
    ->Arg(20000)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Writes of a store that keeps 20,000 removals, each write the one that drops the oldest position
// from the feed (half of them a removal whose mark goes): the store's own removals, then its newest
// position moved on to removalsKept, as the store leaves it (the index entry, then the mark); each
// write's time, median and longest, are counters.
void BM_RegistryWriteDroppingRemovals(benchmark::State& state) {
  constexpr std::int64_t removals = 20000;
  const std::string key = benchKey().name() + "\\dropping";
  {
    persist::RegistryStore store(key);
    keepRemovals(store, removals);
  }
  constexpr std::uint64_t movedOn = persist::RegistryStore::removalsKept;
  HKEY index = nullptr;
  HKEY marks = nullptr;
  const std::string name = "far:/newest";
  const std::string entry = std::string(1, '\0') + name;
  wchar_t position[17];
  swprintf(position, 17, L"%016llx", static_cast<unsigned long long>(movedOn));
  if (RegCreateKeyExW(HKEY_CURRENT_USER, BenchKey::wide(key + "\\positions\\index").c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &index, nullptr) != ERROR_SUCCESS ||
      RegCreateKeyExW(HKEY_CURRENT_USER, BenchKey::wide(key + "\\positions\\plain").c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE, nullptr, &marks, nullptr) != ERROR_SUCCESS ||
      RegSetValueExW(index, position, 0, REG_BINARY, reinterpret_cast<const BYTE*>(entry.data()),
                     static_cast<DWORD>(entry.size())) != ERROR_SUCCESS ||
      RegSetValueExW(marks, BenchKey::wide(name).c_str(), 0, REG_QWORD,
                     reinterpret_cast<const BYTE*>(&movedOn), sizeof movedOn) != ERROR_SUCCESS) {
    state.SkipWithError("cannot move the feed on");
    return;
  }
  RegCloseKey(index);
  RegCloseKey(marks);
  persist::RegistryStore store(key);
  const std::uint64_t start = store.feedEnd();
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t before = ticksNow();
    store.set(persist::Kind::plain, path, nextValue(i));
    times.push_back(1e6 * static_cast<double>(ticksNow() - before) /
                    static_cast<double>(frequency.QuadPart));
  }
  if (store.feedEnd() != start + static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("a write made no change");
  }
  // Of the 20,000 removals' marks none is left: the marks are the planted newest and the path's.
  state.counters["marks_left"] = valuesIn(key + "\\positions\\plain");
  countMedianAndLongest(state, times, "us");
}
BENCHMARK(BM_RegistryWriteDroppingRemovals)->Iterations(2 * 20000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--feed-writer") == 0) {
    return runFeedWriter(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
