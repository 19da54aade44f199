// The etcd module, found beside this libvimo-persist, checked, loaded and asked for a store.
#include "etcd_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "owner_files.h"

namespace persist {
namespace {

constexpr const char* moduleFile = PERSIST_ETCD_MODULE;  // its soname
constexpr const char* version = PERSIST_VERSION;

// What to install, and where, when the module is missing or of another version.
std::string installAdvice(const std::string& folder) {
  return std::string("install the etcd module of vimo ") + version + " in " + printable(folder) +
         " (libvimo-persist-etcd, which needs libcurl: vimo built with VIMO_WITH_ETCD on)";
}

// The folder of this libvimo-persist, as the loader named it when it mapped the library. Never
// the working folder: a relative name would be resolved against it, so it is refused.
std::string libraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&etcdStoreFromModule), &info) == 0 ||
      info.dli_fname == nullptr) {
    throw StoreError("persist: cannot tell the folder of libvimo-persist, where the etcd module " +
                     std::string(moduleFile) + " lies");
  }
  const std::string library = info.dli_fname;
  if (library.empty() || library.front() != '/') {
    throw StoreError("persist: libvimo-persist was loaded by the relative name '" +
                     printable(library) + "', so the etcd module beside it would be looked for " +
                     "in the working folder; load libvimo-persist by an absolute name (an " +
                     "absolute LD_LIBRARY_PATH or run path)");
  }
  const std::size_t slash = library.rfind('/');
  return slash == 0 ? "/" : library.substr(0, slash);
}

// Raises the error of a module that is not in `folder`.
[[noreturn]] void missing(const std::string& folder) {
  throw StoreError("persist: the setting names an etcd store, whose module " +
                   std::string(moduleFile) + " is not in " + printable(folder) +
                   ", the folder of libvimo-persist: " + installAdvice(folder));
}

// The module's file, `moduleFile` in `folder` with its links resolved, checked as the folder of a
// store is: from the root down, no folder that another user could change, and a file of root or
// this user that no one else may write. Raises StoreError.
std::string checkedModule(const std::string& folder) {
  const std::string named = folder + (folder == "/" ? "" : "/") + moduleFile;
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(named.c_str(), nullptr),
                                                         &std::free);
  if (real == nullptr) {
    if (errno == ENOENT) {
      missing(folder);
    }
    const std::string error = systemError();
    throw StoreError("persist: cannot resolve the etcd module " + printable(named) + ": " + error);
  }
  const std::string file = real.get();
  const std::unique_ptr<OwnerFolder> checked =
      OwnerFolder::open(file, "the etcd module", false, false);
  struct stat status {};
  if (checked == nullptr || !entryStatus(*checked, entryOf(file), "the etcd module", status)) {
    missing(folder);
  }
  const std::string fault = trustedFileFault(status);
  if (!fault.empty()) {
    throw StoreError("persist: the etcd module " + printable(file) + " " + fault +
                     ", so it is not loaded");
  }
  return checked->pathOf(entryOf(file));
}

}  // namespace

std::shared_ptr<Store> etcdStoreFromModule(const std::string& setting) {
  const std::string folder = libraryFolder();
  const std::string file = checkedModule(folder);
  // Never closed once it made a store: the store, its deleter and whatever it raises are its
  // code, for the life of the process.
  void* const module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    throw StoreError("persist: the etcd module " + printable(file) +
                     " does not load: " + printable(error != nullptr ? error : "no reason given"));
  }
  const auto entry = reinterpret_cast<EtcdModuleEntry>(::dlsym(module, etcdModuleEntry));
  if (entry == nullptr) {
    ::dlclose(module);
    throw StoreError("persist: " + printable(file) + " is no etcd module of vimo: it has no " +
                     "entry point " + etcdModuleEntry + "; " + installAdvice(folder));
  }
  std::shared_ptr<Store> store;
  const char* const other = entry(version, setting, store);
  if (other != nullptr) {
    const std::string theirs = printable(other);
    ::dlclose(module);
    throw StoreError("persist: the etcd module " + printable(file) + " is of vimo " + theirs +
                     ", and libvimo-persist of vimo " + version + ": " + installAdvice(folder));
  }
  return store;
}

}  // namespace persist
