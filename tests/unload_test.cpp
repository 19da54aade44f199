// Loading and unloading the built library: nothing registers at load, nothing unregisters at
// unload. This program does not link the library; it loads it from VIMO_LIBRARY_FILE.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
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

TEST(Unload, OpenSessionIsNotClosedWhenTheLibraryIsUnloaded) {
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

  // A fresh load starts with the session flag false and registers again, which the persistence
  // client refuses: the registration of the unloaded library is still in force.
  LoadedLibrary reloaded;
  auto flatWrite = reinterpret_cast<FlatWrite>(reloaded.symbol(flatWriteName));
  ASSERT_NE(flatWrite, nullptr);
  EXPECT_THROW(flatWrite("a:/x", "v"), std::logic_error);
  EXPECT_THAT(journal->texts(), ElementsAre("register vimo", "set a:/x=v"));
}

}  // namespace
