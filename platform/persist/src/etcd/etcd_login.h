// The login of the etcd client: the user's password, read once from its file, and the token that
// etcd gives for it, made on first use and again after it expires.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "persist/etcd_store.h"

namespace persist {

/// The password in `file`, the file that VIMO_ETCD_PASSWORD_FILE names, with one trailing newline
/// dropped. Raises StoreError, naming the setting, for a file that holds no password.
std::string readPassword(const std::string& file);

/// The login token of one client. Thread-safe: one login at a time, shared by every request.
class EtcdLogin {
 public:
  /// Sends an authenticate request (name and password) and returns the token it gives.
  using Authenticate = std::function<std::string(const nlohmann::json& request)>;

  explicit EtcdLogin(const EtcdSettings& settings);
  ~EtcdLogin();  // wipes the password
  EtcdLogin(const EtcdLogin&) = delete;
  EtcdLogin& operator=(const EtcdLogin&) = delete;

  /// Whether the settings name a user: without one there is no login.
  bool used() const { return !user_.empty(); }

  /// The token, logging in through `authenticate` if there is none; empty without a user.
  std::string token(const Authenticate& authenticate);

  /// Drops `expired`, so that the next token() logs in again; a token made since stays.
  void forget(const std::string& expired);

 private:
  std::string user_;
  std::string passwordFile_;
  std::mutex mutex_;
  std::string password_;
  std::string token_;
};

}  // namespace persist
