// Sealed secrets and the key file.
#include "secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "owner_files.h"
#include "persist/sqlite_store.h"

namespace persist {
namespace {

constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Reads exactly `size` bytes of `file` into `target`; false if the file does not exist.
bool readKey(const std::string& file, unsigned char* target, std::size_t size) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ENOENT) {
      return false;
    }
    throw StoreError("persist: cannot read the key file " + file + ": " + systemError());
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor, target + done, size - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  unsigned char extra = 0;
  const bool exact = done == size && ::read(descriptor, &extra, 1) == 0;
  ::close(descriptor);
  if (!exact) {
    throw StoreError("persist: the key file " + file + " does not hold exactly 32 bytes");
  }
  return true;
}

// Writes a new random key to a private temporary file and links it into place, so that readers
// never see a partial key and a key made at the same time elsewhere wins without being replaced.
void makeKey(const std::string& file) {
  createOwnerFolders(file);
  const std::string temporary = file + ".new." + std::to_string(::getpid());
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    throw StoreError("persist: cannot create the key file " + file + ": " + systemError());
  }
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  const bool written = ::write(descriptor, key, sizeof key) == static_cast<ssize_t>(sizeof key) &&
                       ::fsync(descriptor) == 0;
  sodium_memzero(key, sizeof key);
  ::close(descriptor);
  const bool linked = written && (::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST);
  const std::string error = systemError();
  ::unlink(temporary.c_str());
  if (!linked) {
    throw StoreError("persist: cannot write the key file " + file + ": " + error);
  }
}

}  // namespace

SecretBox::SecretBox(const std::string& keyFile) {
  if (sodium_init() < 0) {
    throw StoreError("persist: the cryptography library does not start");
  }
  if (!readKey(keyFile, key_.data(), key_.size())) {
    makeKey(keyFile);
    readKey(keyFile, key_.data(), key_.size());
  }
}

SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

std::string SecretBox::seal(const std::string& path, const std::string& value) const {
  std::string sealed(nonceSize + value.size() + tagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, nonceSize);
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonceSize, &length, bytes(value), value.size(),
                                             bytes(path), path.size(), nullptr, nonce, key_.data());
  return sealed;
}

std::string SecretBox::open(const std::string& path, const std::string& sealed) const {
  if (sealed.size() < nonceSize + tagSize) {
    throw StoreError("persist: a secret attribute is damaged (too short to decrypt)");
  }
  std::string value(sealed.size() - nonceSize - tagSize, '\0');
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(value.data()),
                                                 &length, nullptr, bytes(sealed) + nonceSize,
                                                 sealed.size() - nonceSize, bytes(path),
                                                 path.size(), bytes(sealed), key_.data()) != 0) {
    sodium_memzero(value.data(), value.size());
    throw StoreError(
        "persist: a secret attribute does not decrypt: the key file is not the one it was "
        "written with, or the stored bytes were changed");
  }
  return value;
}

}  // namespace persist
