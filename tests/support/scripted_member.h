// A stand-in for one etcd member on a loopback port, for failures that a real cluster shows only
// slowly or by chance: each request is read whole, then answered, hung up on or left unanswered
// as the test's script says. HTTP/1.1, plain or over TLS with a certificate of the test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace vimo_test {

/// What a scripted member does with one request it has read.
struct Reply {
  enum class Kind {
    answer,   ///< answers with `status` and `body`
    hangUp,   ///< closes the connection without a word
    silence,  ///< answers nothing, until the client gives up
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds pause{0};  ///< between `body` and `rest`
  std::string rest;                    ///< the end of the answer, sent after `pause`

  static Reply answer(int status, std::string body) {
    return {Kind::answer, status, std::move(body), {}, ""};
  }
  /// Answers `first` at once and `rest` after `pause`, as a slow member streams a watch.
  static Reply late(std::string first, std::chrono::milliseconds pause, std::string rest) {
    return {Kind::answer, 200, std::move(first), pause, std::move(rest)};
  }
  static Reply hangUp() { return {Kind::hangUp, 0, "", {}, ""}; }
  static Reply silence() { return {Kind::silence, 0, "", {}, ""}; }
};

/// One request that a scripted member has read whole.
struct Request {
  std::string method;  ///< such as "kv/put" for POST /v3/kv/put
  std::string head;    ///< the request line and the headers
  std::string body;
};

/// What a member of a healthy, empty cluster answers to a request of `method` with `body`: a login,
/// a lease, the landing of a write's guarded transaction, the reads of a transaction, and to
/// anything else a read that finds nothing.
Reply healthyAnswer(const std::string& method, const std::string& body);

/// `bytes` in base64, as etcd's gateway carries keys and values.
std::string base64(const std::string& bytes);

/// Whether `body`, a request to kv/txn, writes: a read's transaction holds no nested one.
bool writes(const std::string& body);

/// The certificate and key a member shows over TLS.
struct MemberCertificate {
  std::string certFile;
  std::string keyFile;
};

/// What the member at `endpoint` (on loopback, TLS with the client certificate `client`, whose
/// key is beside it as .key) answers to `request`, sent on with its login token. Raises if the
/// member cannot be reached or answers nothing.
Reply forward(const std::string& endpoint, const Request& request, const std::string& client);

/// Makes, in `folder`, the CA `ca` (`ca`.crt and `ca`.key) unless it is there, and a certificate
/// `name` that it signed for `subject`, a subjectAltName such as "DNS:member.test"; returns the
/// member's files. Raises if openssl fails.
MemberCertificate makeMemberCertificate(const std::string& folder, const std::string& ca,
                                        const std::string& name,
                                        const std::string& subject = "IP:127.0.0.1");

class Connection;

/// Serves each connection on a thread of its own until it is destroyed; `script` gets the method
/// of each request (such as "kv/put"), and its body if it asks, and says what to do with it, on
/// any of those threads. With `tls`, it speaks TLS with that certificate, else plain HTTP.
class ScriptedMember {
 public:
  using Script = std::function<Reply(const std::string& method, const std::string& body)>;
  using RequestScript = std::function<Reply(const Request& request)>;

  explicit ScriptedMember(RequestScript script, const MemberCertificate* tls = nullptr);
  explicit ScriptedMember(const Script& script, const MemberCertificate* tls = nullptr);
  explicit ScriptedMember(const std::function<Reply(const std::string& method)>& script,
                          const MemberCertificate* tls = nullptr);
  ~ScriptedMember();
  ScriptedMember(const ScriptedMember&) = delete;
  ScriptedMember& operator=(const ScriptedMember&) = delete;

  /// HOST:PORT, as a store setting names it.
  std::string endpoint() const;

  /// The methods of the requests read whole so far, in order.
  std::vector<std::string> methods() const;

  /// Every byte read so far from every connection (after TLS), in the order read.
  std::string received() const;

 private:
  void serve();
  void converse(Connection& connection);
  bool readRequest(Connection& connection, std::string& pending, Request& request);

  RequestScript script_;
  ssl_ctx_st* tls_ = nullptr;  // if it speaks TLS
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> methods_;
  std::string received_;
  std::thread thread_;
};

/// A loopback port that refuses every connection: bound, never listening, for as long as it
/// lives, so that no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string endpoint() const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace vimo_test
