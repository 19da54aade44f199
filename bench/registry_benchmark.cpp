// The registry store of Windows: vimo::read and vimo::write against the same registry calls made
// by hand on the same key (one query into a buffer of the same size; one set and one flush). Every
// write stores a new value. Under Wine, each registry call is a round trip to the Wine server.
#include <benchmark/benchmark.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <memory>
#include <string>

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
const std::wstring pathName = L"646973706c61793a2f6272696768746e657373";  // its value name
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

void BM_RegistryReadByHand(benchmark::State& state) {
  useBenchStore();
  const HKEY handle = benchKey().openPlain();
  for (auto _ : state) {
    std::string data(256, '\0');
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    if (RegQueryValueExW(handle, pathName.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
      state.SkipWithError("the query failed");
      break;
    }
    data.resize(size);
    benchmark::DoNotOptimize(data);
  }
  RegCloseKey(handle);
}
BENCHMARK(BM_RegistryReadByHand);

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

}  // namespace
