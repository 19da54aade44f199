/*
 * Loads a store's sealing key at first need and keeps it: once box_ is set it is never replaced,
 * so the pointers and references handed out stay valid after the mutex is released, as long as the
 * StoreKey lives.
 */
#include "store_key.h"

#include "persist/store.h"
#include "printable.h"

namespace persist {

const StoreKey::Names& StoreKey::names() {
  // If names_ throws, resolved_ stays empty and the next use asks again.
  if (!resolved_) {
    resolved_ = names_();
  }
  return *resolved_;
}

const SecretBox* StoreKey::existing() {
  const std::lock_guard<std::mutex> guard(mutex_);
  // A null result is not remembered as an answer, so a later call reads the file again.
  if (box_ == nullptr) {
    box_ = SecretBox::read(names().keyFile);
  }
  return box_.get();
}

const SecretBox& StoreKey::existingOrNew() {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (box_ == nullptr) {
    box_ = SecretBox::read(names().keyFile);
  }
  if (box_ == nullptr) {
    box_ = SecretBox::create(names().keyFile);
  }
  return *box_;
}

const SecretBox& StoreKey::known(const std::optional<std::string>& check) {
  const SecretBox* box = existing();
  if (box == nullptr) {
    // existing() has released the mutex, which is not recursive; names() needs it held again.
    const std::lock_guard<std::mutex> guard(mutex_);
    throw StoreError("persist: the key file " + printable(names().shownKeyFile) +
                     " is missing, and " + names().store + " holds secrets sealed with it; " +
                     names().remedy);
  }
  // Without a recorded check value, the key is accepted uncompared.
  if (check && *check != box->check()) {
    ofAnotherStore();
  }
  return *box;
}

std::string StoreKey::file() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return names().keyFile;
}

void StoreKey::ofAnotherStore() {
  const std::lock_guard<std::mutex> guard(mutex_);
  throw StoreError("persist: the key file " + printable(names().shownKeyFile) +
                   " belongs to another store: the secrets of " + names().store +
                   " were sealed with a different key");
}

}  // namespace persist
