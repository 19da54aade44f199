// Sealed secrets and the key file.
#include "secret_box.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "owner_files.h"
#include "persist/store.h"
#include "sodium_library.h"

namespace persist {
namespace {

// Keeps a secret key in a file and encrypts attribute values with it. A box comes from read, which
// takes an existing file, or from create, which links a freshly written file into place; both load
// the key through readIn, so a new key passes the same checks as an old one. Both also start
// libsodium before using it. From then on the key is only read, by seal, open and check, until the
// destructor wipes it. A missing file makes read return nullptr, while a file that breaks a rule
// raises StoreError.
constexpr const char* keyWhat = "the key file";
constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// libsodium takes the key as a bare pointer and reads this many bytes, so a mismatch has to stop
// the build. The header's key_ has its own literal 32, which must change together with keySize.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == keySize);

const unsigned char* bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

[[noreturn]] void refuseKey(const std::string& file, const std::string& why) {
  throw StoreError("persist: the key file " + printable(file) + " " + why);
}

// Reads exactly `size` bytes from `descriptor` and checks that nothing follows them.
bool readExactly(int descriptor, unsigned char* target, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor, target + done, size - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  // One more read must report the end of the file: 33 bytes would fill the target and still be
  // refused here.
  unsigned char extra = 0;
  return ::read(descriptor, &extra, 1) == 0;
}

// Writes all of `data` to `descriptor`.
bool writeAll(int descriptor, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::write(descriptor, data + done, size - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      // A write of 0 bytes sets no errno, yet create builds its message from errno.
      errno = wrote == 0 ? EIO : errno;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Opens a private file in `folder` for a new key. Where the system offers it, the file has no
// name until it is linked into place, so a run killed before that leaves nothing; else it gets a
// fresh random name, created exclusively, and `temporary` holds that name. Either way its mode is
// 0600.
int openTemporary(const OwnerFolder& folder, const std::string& keyEntry, std::string& temporary) {
#if defined(O_TMPFILE)
  if (::access("/proc/self/fd", X_OK) == 0) {
    const int descriptor =
        ::openat(folder.descriptor(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
      return descriptor;
    }
  }
#endif
  unsigned char random[8];
  sodium().randomBytes(random, sizeof random);
  temporary = keyEntry + ".";
  for (const unsigned char byte : random) {
    temporary += "0123456789abcdef"[byte >> 4];
    temporary += "0123456789abcdef"[byte & 15];
  }
  return ::openat(folder.descriptor(), temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Gives the file that openTemporary made the name `keyEntry`, unless that name is taken.
bool linkInPlace(const OwnerFolder& folder, int descriptor, const std::string& temporary,
                 const std::string& keyEntry) {
  const int at = folder.descriptor();
  if (!temporary.empty()) {
    return ::linkat(at, temporary.c_str(), at, keyEntry.c_str(), 0) == 0;
  }
  const std::string unnamed = "/proc/self/fd/" + std::to_string(descriptor);
  // The /proc entry is a symbolic link to the open file; without AT_SYMLINK_FOLLOW the call would
  // try to link that entry itself.
  return ::linkat(AT_FDCWD, unnamed.c_str(), at, keyEntry.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

SecretBox::SecretBox() = default;

SecretBox::~SecretBox() { ::explicit_bzero(key_.data(), key_.size()); }

std::unique_ptr<SecretBox> SecretBox::read(const std::string& keyFile) {
  sodium();  // loaded and started before the key is read or made
  const auto folder = OwnerFolder::open(keyFile, keyWhat, false, true);
  return folder != nullptr ? readIn(*folder, entryOf(keyFile)) : nullptr;
}

std::unique_ptr<SecretBox> SecretBox::readIn(const OwnerFolder& folder, const std::string& entry) {
  const std::string keyFile = folder.pathOf(entry);
  // O_NONBLOCK: a fifo planted at the name must not hang the open; it is refused below.
  const int descriptor = ::openat(folder.descriptor(), entry.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    // Only a missing entry counts as "no key"; any other failure raises, so that a key that exists
    // but cannot be read is not taken for an absent one.
    if (errno == ENOENT) {
      return nullptr;
    }
    refuseKey(keyFile, errno == ELOOP ? "is a symbolic link" : "cannot be read: " + systemError());
  }
  std::unique_ptr<SecretBox> box(new SecretBox());
  try {
    // The checks look at the open descriptor, so they hold for the very file that is read below,
    // even if the name is given to another file meanwhile.
    const struct stat status = checkOwnFile(descriptor, keyFile, keyWhat);
    // Any bit for group or others refuses the file: 0640 leaves 0040 and is refused, 0400 leaves 0
    // and passes.
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      refuseKey(keyFile, std::string("is open to group or others (mode ") + mode +
                             "); it must be the owner's alone (0600)");
    }
    // The bytes go straight into the box, so when this raises, the box's destructor wipes whatever
    // part was read.
    if (!readExactly(descriptor, box->key_.data(), keySize)) {
      refuseKey(keyFile, "does not hold exactly 32 bytes");
    }
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  ::close(descriptor);
  return box;
}

void SecretBox::makeDurable(const std::string& keyFile) {
  const auto folder = OwnerFolder::open(keyFile, keyWhat, false, true);
  // Unlike in read, a missing folder is an error here, since the caller already relies on the key.
  if (folder == nullptr) {
    refuseKey(keyFile, "was removed while in use");
  }
  folder->syncWay();
}

std::unique_ptr<SecretBox> SecretBox::create(const std::string& keyFile) {
  sodium();  // loaded and started before the key is read or made
  const auto folder = OwnerFolder::open(keyFile, keyWhat, true, true);
  const std::string entry = entryOf(keyFile);
  std::string temporary;
  const int descriptor = openTemporary(*folder, entry, temporary);
  if (descriptor < 0) {
    refuseKey(keyFile, "cannot be created: " + systemError());
  }
  unsigned char key[keySize];
  sodium().randomBytes(key, sizeof key);
  const bool written = writeAll(descriptor, key, sizeof key) && ::fsync(descriptor) == 0;
  ::explicit_bzero(key, sizeof key);
  // A link never replaces: when another process linked its key first, that one is kept.
  const bool linked =
      written && (linkInPlace(*folder, descriptor, temporary, entry) || errno == EEXIST);
  const std::string error = systemError();
  ::close(descriptor);
  if (!temporary.empty()) {
    ::unlinkat(folder->descriptor(), temporary.c_str(), 0);
  }
  if (!linked) {
    refuseKey(keyFile, "cannot be written: " + error);
  }
  folder->syncWay();  // the folders this call may have made, too
  auto box = readIn(*folder, entry);
  if (box == nullptr) {
    refuseKey(keyFile, "was removed while it was made");
  }
  return box;
}

std::string SecretBox::check() const {
  static constexpr char label[] = "persist secret key check";
  std::string check(crypto_generichash_BYTES, '\0');
  sodium().hash(reinterpret_cast<unsigned char*>(check.data()), check.size(),
                reinterpret_cast<const unsigned char*>(label), sizeof label - 1, key_.data(),
                key_.size());
  return check;
}

std::string SecretBox::seal(const std::string& path, const std::string& value) const {
  std::string sealed(nonceSize + value.size() + tagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  sodium().randomBytes(nonce, nonceSize);
  unsigned long long length = 0;
  sodium().seal(nonce + nonceSize, &length, bytes(value), value.size(), bytes(path), path.size(),
                nullptr, nonce, key_.data());
  return sealed;
}

bool SecretBox::opens(const std::string& path, const std::string& sealed) const {
  try {
    std::string value = open(path, sealed);
    ::explicit_bzero(value.data(), value.size());
    return true;
  } catch (const StoreError&) {
    return false;
  }
}

std::string SecretBox::open(const std::string& path, const std::string& sealed) const {
  if (sealed.size() < nonceSize + tagSize) {
    throw StoreError("persist: a secret attribute is damaged (too short to decrypt)");
  }
  std::string value(sealed.size() - nonceSize - tagSize, '\0');
  unsigned long long length = 0;
  if (sodium().open(reinterpret_cast<unsigned char*>(value.data()), &length, nullptr,
                    bytes(sealed) + nonceSize, sealed.size() - nonceSize, bytes(path), path.size(),
                    bytes(sealed), key_.data()) != 0) {
    ::explicit_bzero(value.data(), value.size());
    throw StoreError(
        "persist: a secret attribute does not decrypt: the key file is not the one it was "
        "written with, or the stored bytes were changed");
  }
  return value;
}

}  // namespace persist
