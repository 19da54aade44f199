// The v3 HTTP/JSON gateway of an etcd cluster, reached with libcurl: one member after another
// within a deadline, TLS and login as the settings say.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "persist/etcd_store.h"

namespace persist {

/// `bytes` in base64, as the gateway carries keys and values.
std::string toBase64(const std::string& bytes);

/// The bytes of base64 `text`; raises StoreError if it is not base64.
std::string fromBase64(const std::string& text);

/// What a request does to the cluster's data.
enum class Effect {
  reads,   ///< a failure is a StoreError
  writes,  ///< a failure whose outcome no answer settled is an OutcomeUnknown
};

/// Talks to the members of one cluster. Thread-safe: each call takes a connection of its own.
class EtcdClient {
 public:
  explicit EtcdClient(const EtcdSettings& settings);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  /// Posts `request` to the gateway's `method` (such as "kv/range") and returns the answer. A
  /// member that cannot be reached, has no leader or times out hands the request to the next;
  /// an expired login is renewed. Raises StoreError, naming `what` and the last member's
  /// failure, for a refusal, a certificate that does not verify, a refused login, or when no
  /// member answers within the deadline. A write raises OutcomeUnknown instead if any member may
  /// have taken it without an answer that settles it: the request went out and the connection
  /// broke or timed out before the answer, or etcd said the request timed out.
  nlohmann::json call(const char* method, const nlohmann::json& request, const std::string& what,
                      Effect effect);

  /// As call() above, within `deadline`, which an operation of several requests shares.
  nlohmann::json call(const char* method, const nlohmann::json& request, const std::string& what,
                      Effect effect, std::chrono::steady_clock::time_point deadline);

  /// The deadline of an operation that starts now.
  std::chrono::steady_clock::time_point deadline() const;

  /// Opens a watch with `create` (a create_request) and hands each message of the stream to
  /// `onMessage` until it returns false or `wait` has passed since the watch was created; a
  /// second at least if the cluster had revisions from its start on, whose events come first.
  /// Members are tried as call() tries them; raises StoreError as call() does.
  void watch(const nlohmann::json& create, std::chrono::milliseconds wait,
             const std::function<bool(const nlohmann::json&)>& onMessage);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
