// Loading and unloading the built library: nothing registers at load, nothing unregisters at
// unload, a reload registers again, and unloading leaves no handle or memory behind. This program
// does not link the library; it loads it from VIMO_LIBRARY_FILE.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#endif

#include "persist/store.h"
#include "support/recording.h"

namespace {

using ::testing::ElementsAre;

// The loaded library, closed when the object goes.
class LoadedLibrary {
 public:
#if defined(_WIN32)
  LoadedLibrary() : handle_(LoadLibraryA(VIMO_LIBRARY_FILE)) {}
  ~LoadedLibrary() { unload(); }
  void unload() {
    if (handle_ != nullptr) {
      FreeLibrary(handle_);
      handle_ = nullptr;
    }
  }
  void* symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(handle_, name));
  }
  static bool resident() { return GetModuleHandleA(VIMO_LIBRARY_FILE) != nullptr; }

 private:
  HMODULE handle_;
#else
  LoadedLibrary() : handle_(dlopen(VIMO_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() { unload(); }
  void unload() {
    if (handle_ != nullptr) {
      dlclose(handle_);
      handle_ = nullptr;
    }
  }
  void* symbol(const char* name) const { return dlsym(handle_, name); }
  static bool resident() {
    void* handle = dlopen(VIMO_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
      dlclose(handle);
    }
    return handle != nullptr;
  }

 private:
  void* handle_;
#endif

 public:
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  bool loaded() const { return handle_ != nullptr; }
};

// The flat write, exported under the name that encodes its parameter types.
using FlatWrite = void (*)(const char*, const char*);
constexpr const char* flatWriteName = "_Z5writePKcS0_";

// What the process holds: open handles (file descriptors on Linux) and memory in use (the heap on
// Linux, committed address space on Windows).
struct Footprint {
  long handles;
  long long memory;
};

#if defined(_WIN32)
// The handles of this process, from the system's handle table: Wine answers 0 to
// GetProcessHandleCount.
long openHandles() {
  struct Entry {
    ULONG process;
    UCHAR type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG systemHandleInformation = 16;
  constexpr LONG lengthMismatch = static_cast<LONG>(0xC0000004L);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<char> buffer(std::size_t{1} << 20);
  LONG status = 0;
  while ((status = query(systemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                         nullptr)) == lengthMismatch) {
    buffer.resize(buffer.size() * 2);
  }
  if (status != 0) {
    return -1;
  }
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  long count = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    count += table->entries[i].process == GetCurrentProcessId() ? 1 : 0;
  }
  return count;
}

// The committed bytes of this process's address space.
long long committedMemory() {
  long long committed = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (const char* address = nullptr;
       VirtualQuery(address, &region, sizeof region) == sizeof region;
       address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    committed += region.State == MEM_COMMIT ? static_cast<long long>(region.RegionSize) : 0;
  }
  return committed;
}

Footprint footprint() { return {openHandles(), committedMemory()}; }
#else
Footprint footprint() {
  long handles = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) {
      ++handles;
    }
    closedir(folder);
  }
  const struct mallinfo2 heap = mallinfo2();
  return {handles, static_cast<long long>(heap.uordblks + heap.hblkhd)};
}
#endif

// A store whose registration lets a second caller arrive and queue for the session lock, so that
// the lock is taken under contention, the case in which a lock acquires what it must give back.
class ContendingStore final : public persist::Store {
 public:
  void registerClient(const std::string&) override {
    while (!secondCallerStarted.load()) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return {}; }
  bool set(persist::Kind, const std::string&, const std::string&) override { return true; }

  std::atomic<bool> secondCallerStarted{false};
};

// Loads the library, opens its session from two threads at once, and unloads it.
void loadContendAndUnload(ContendingStore& store) {
  LoadedLibrary library;
  ASSERT_TRUE(library.loaded());
  auto flatWrite = reinterpret_cast<FlatWrite>(library.symbol(flatWriteName));
  ASSERT_NE(flatWrite, nullptr);
  store.secondCallerStarted.store(false);
  std::thread first([flatWrite] { flatWrite("a:/x", "1"); });
  std::thread second([flatWrite, &store] {
    store.secondCallerStarted.store(true);
    flatWrite("a:/x", "2");
  });
  first.join();
  second.join();
}

TEST(Unload, OpenSessionIsNotClosedWhenTheLibraryIsUnloadedAndAReloadRegistersAgain) {
  auto journal = std::make_shared<vimo_test::Journal>();
  persist::useStore(std::make_shared<vimo_test::RecordingStore>(journal));
  ASSERT_FALSE(LoadedLibrary::resident());
  {
    LoadedLibrary library;
    ASSERT_TRUE(library.loaded());
    EXPECT_TRUE(journal->texts().empty()) << "loading registered something";
    auto flatWrite = reinterpret_cast<FlatWrite>(library.symbol(flatWriteName));
    ASSERT_NE(flatWrite, nullptr);
    flatWrite("a:/x", "v");
  }
  EXPECT_FALSE(LoadedLibrary::resident()) << "the library stayed loaded";
  EXPECT_THAT(journal->texts(), ElementsAre("register vimo", "set a:/x=v"));
  EXPECT_TRUE(persist::clientRegistered());

  // A fresh load starts with the session flag false and registers again under the same name,
  // which the persistence client accepts.
  LoadedLibrary reloaded;
  auto flatWrite = reinterpret_cast<FlatWrite>(reloaded.symbol(flatWriteName));
  ASSERT_NE(flatWrite, nullptr);
  flatWrite("a:/x", "w");
  EXPECT_THAT(journal->texts(),
              ElementsAre("register vimo", "set a:/x=v", "register vimo", "set a:/x=w"));
}

TEST(Unload, LoadingAndUnloadingInALoopLeavesNoHandleOrMemoryBehind) {
  constexpr int warmUp = 10;
  constexpr int cycles = 100;
  auto store = std::make_shared<ContendingStore>();
  const auto previous = persist::useStore(store);
  for (int i = 0; i < warmUp; ++i) {
    loadContendAndUnload(*store);
  }
  const Footprint before = footprint();
  for (int i = 0; i < cycles && !HasFatalFailure(); ++i) {
    loadContendAndUnload(*store);
  }
  const Footprint after = footprint();
  persist::useStore(previous);
  // A leak of one handle or one block per cycle shows as a growth of at least `cycles`.
  EXPECT_LT(after.handles - before.handles, cycles / 10)
      << before.handles << " handles before, " << after.handles << " after";
  EXPECT_LT(after.memory - before.memory, cycles * 256)
      << before.memory << " bytes before, " << after.memory << " after";
  std::printf("%d cycles: handles %ld -> %ld, memory %lld -> %lld bytes\n", cycles, before.handles,
              after.handles, before.memory, after.memory);
}

}  // namespace
