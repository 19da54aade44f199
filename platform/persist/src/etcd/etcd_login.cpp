// The login: password file, token, renewal.
#include "etcd_login.h"

#include <sodium.h>

#include "guarded_file.h"
#include "printable.h"

namespace persist {
namespace {

constexpr GuardedFile passwordRule{"the etcd password file", etcdPasswordFileVariable, true, 4096,
                                   "4 KiB"};

}  // namespace

std::string readPassword(const std::string& file) {
  std::string password = readGuardedFile(file, passwordRule);
  // Just one newline goes: "pw\n" gives "pw", while "pw\n\n" keeps one, and a file with nothing
  // but a newline is refused below.
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  }
  if (password.empty()) {
    throw StoreError("persist: the etcd password file " + printable(file) + " (" +
                     etcdPasswordFileVariable + ") holds no password");
  }
  return password;
}

EtcdLogin::EtcdLogin(const EtcdSettings& settings)
    : user_(settings.user), passwordFile_(settings.passwordFile) {}

EtcdLogin::~EtcdLogin() { sodium_memzero(password_.data(), password_.size()); }

std::string EtcdLogin::token(const Authenticate& authenticate) {
  if (user_.empty()) {
    return "";
  }
  // Held through the login, so requests that arrive meanwhile wait and share its token;
  // `authenticate` must not call back into this object.
  const std::lock_guard<std::mutex> guard(mutex_);
  if (token_.empty()) {
    if (password_.empty()) {
      password_ = readPassword(passwordFile_);
    }
    token_ = authenticate({{"name", user_}, {"password", password_}});
  }
  return token_;
}

void EtcdLogin::forget(const std::string& expired) {
  const std::lock_guard<std::mutex> guard(mutex_);
  // Two requests may fail with the same token A: the first drops it and a login makes B, which the
  // second's forget(A) then leaves alone.
  if (token_ == expired) {
    token_.clear();
  }
}

}  // namespace persist
