// Secrets sealed for the current user's logon.
#include "user_seal.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <wincrypt.h>  // after windows.h, which it needs

#include "persist/store.h"
#include "windows_error.h"

namespace persist {
namespace {

// A blob over bytes that the call only reads: the Data Protection API takes them non-const.
DATA_BLOB blobOf(const std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()),
          reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the bytes of a blob that the system allocated, and frees it, wiped first.
std::string takeBlob(DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return bytes;
}

}  // namespace

std::string sealForUser(const std::string& value, const std::string& entropy,
                        const std::string& what) {
  DATA_BLOB in = blobOf(value);
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  if (CryptProtectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
      FALSE) {
    throw StoreError("persist: cannot seal " + what + ": " + windowsError(GetLastError()));
  }
  return takeBlob(out);
}

std::string unsealForUser(const std::string& sealed, const std::string& entropy,
                          const std::string& what) {
  DATA_BLOB in = blobOf(sealed);
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  if (CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
      FALSE) {
    throw StoreError("persist: " + what +
                     " does not decrypt: it was sealed for another user or path, or changed (" +
                     windowsError(GetLastError()) + ")");
  }
  return takeBlob(out);
}

}  // namespace persist
