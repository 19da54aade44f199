// The v3 HTTP/JSON gateway of an etcd cluster, reached with libcurl: one member after another
// within a deadline, TLS and login as the settings say.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "etcd_answer.h"
#include "etcd_retry.h"
#include "persist/etcd_store.h"

namespace persist {

/// `bytes` in base64, as the gateway carries keys and values.
std::string toBase64(const std::string& bytes);

/// Talks to the members of one cluster. Thread-safe: each call takes a connection of its own.
class EtcdClient {
 public:
  explicit EtcdClient(const EtcdSettings& settings);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  /// Posts `request` to the gateway's `method` (such as "kv/range") and returns what `read` makes
  /// of the answer. `read` runs on each member's answer until one reads whole: an answer of
  /// another shape (a BadAnswer from Answer's accessors) fails its member as a broken connection
  /// does, and the same request goes to the next one. A member that cannot be reached, has no
  /// leader or times out hands the request to the next; an expired login is renewed. Raises
  /// StoreError, naming `what` and the last member's failure, for a refusal, a certificate that
  /// does not verify, a refused login, or when no member answers within the deadline. A write
  /// raises OutcomeUnknown instead if any member may have taken it without an answer that
  /// settles it: the request went out and the connection broke or timed out before the answer,
  /// etcd said the request timed out, the member said it failed after the request reached it,
  /// or the answer was of another shape.
  template <typename Read>
  auto call(const char* method, const nlohmann::json& request, const std::string& what,
            Effect effect, std::chrono::steady_clock::time_point deadline, const Read& read) {
    std::optional<decltype(read(std::declval<const Answer&>()))> result;
    post(method, request, what, effect, deadline,
         [&result, &read](const Answer& answer) { result.emplace(read(answer)); });
    return std::move(*result);
  }

  /// As call() above, within a deadline of its own.
  template <typename Read>
  auto call(const char* method, const nlohmann::json& request, const std::string& what,
            Effect effect, const Read& read) {
    return call(method, request, what, effect, deadline(), read);
  }

  /// The deadline of an operation that starts now.
  std::chrono::steady_clock::time_point deadline() const;

  /// Opens a watch with `create` (a create_request) and hands each message of the stream to
  /// `onMessage` until it returns false or `wait` has passed since the watch was created; a
  /// second at least if the cluster had revisions from its start on, whose events come first.
  /// Members are tried as call() tries them, and a message of another shape (a BadAnswer from
  /// `onMessage`) fails its member likewise; raises StoreError as call() does.
  void watch(const nlohmann::json& create, std::chrono::milliseconds wait,
             const std::function<bool(const Answer&)>& onMessage);

 private:
  void post(const char* method, const nlohmann::json& request, const std::string& what,
            Effect effect, std::chrono::steady_clock::time_point deadline,
            const std::function<void(const Answer&)>& read);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
