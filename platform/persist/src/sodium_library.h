// libsodium, loaded on the first use of a secret: a process that reads and writes plain values,
// as a `vimo get` does, never maps it nor pays for its relocations at its start.
#pragma once

#include <sodium.h>

namespace persist {

/// The functions of libsodium that the stores and the tool call, as <sodium.h> declares them.
struct Sodium {
  decltype(&::sodium_malloc) guardedAllocate;
  decltype(&::sodium_free) guardedFree;
  decltype(&::randombytes_buf) randomBytes;
  decltype(&::crypto_generichash) hash;
  decltype(&::crypto_aead_xchacha20poly1305_ietf_encrypt) seal;
  decltype(&::crypto_aead_xchacha20poly1305_ietf_decrypt) open;
};

/// The library, loaded and started on the first call, from any thread; raises StoreError naming
/// the library where it cannot be loaded, lacks a function or does not start, and again on each
/// later call.
const Sodium& sodium();

}  // namespace persist
