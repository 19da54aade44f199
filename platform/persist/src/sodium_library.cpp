/*
 * Fills a table of function pointers from libsodium, opened at run time, and hands it out only
 * after the library has started; a StoreError on the way leaves no table behind.
 */
#include "sodium_library.h"

#include <dlfcn.h>

#include <string>

#include "persist/store.h"

namespace persist {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw StoreError(std::string("persist: the cryptography library ") + PERSIST_SODIUM_LIBRARY +
                   " " + why);
}

// Function is deduced from the pointer passed in, so the cast takes its declared type; nothing
// checks that `name` is the function of that type.
template <typename Function>
void find(void* library, const char* name, Function& function) {
  void* const found = ::dlsym(library, name);
  if (found == nullptr) {
    refuse(std::string("has no function ") + name);
  }
  function = reinterpret_cast<Function>(found);
}

Sodium load() {
  // Left loaded for the process's life: its functions may be called until the end.
  void* const library = ::dlopen(PERSIST_SODIUM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Called once and kept: dlerror clears its message on return, so a second call would give
    // null.
    const char* const error = ::dlerror();
    refuse(std::string("cannot be loaded: ") + (error != nullptr ? error : "no reason given"));
  }
  Sodium functions{};
  decltype(&::sodium_init) start = nullptr;
  find(library, "sodium_init", start);
  find(library, "sodium_malloc", functions.guardedAllocate);
  find(library, "sodium_free", functions.guardedFree);
  find(library, "randombytes_buf", functions.randomBytes);
  find(library, "crypto_generichash", functions.hash);
  find(library, "crypto_aead_xchacha20poly1305_ietf_encrypt", functions.seal);
  find(library, "crypto_aead_xchacha20poly1305_ietf_decrypt", functions.open);
  // sodium_init returns 1 when the library was already started in this process, so only a negative
  // result is a failure.
  if (start() < 0) {
    refuse("does not start");
  }
  return functions;
}

}  // namespace

const Sodium& sodium() {
  static const Sodium functions = load();  // a failure leaves it to be tried again
  return functions;
}

}  // namespace persist
