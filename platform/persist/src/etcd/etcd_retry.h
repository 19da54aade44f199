// The retry rules of the etcd client: what one member's answer or failure means (answered, try
// the next member, log in again, refused at once; whether the member may hold the request
// unsettled), and the rotation through the members within an operation's deadline. No network:
// the transport hands each attempt in, so that the rules can be tried alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "etcd_answer.h"

namespace persist {

/// What a request does to the cluster's data.
enum class Effect {
  reads,   ///< a failure is a StoreError
  writes,  ///< a failure whose outcome no answer settled is an OutcomeUnknown
};

/// What one request to one member came to.
struct Attempt {
  enum class Outcome {
    answered,      ///< a whole answer, to be read
    memberFailed,  ///< another member, or the same one later, may serve it
    loginExpired,  ///< the same member serves it with a new login
    refused,       ///< no member would serve it: the call fails at once
  };
  Outcome outcome = Outcome::memberFailed;
  std::string failure;     ///< the member's or the transport's words
  bool undecided = false;  ///< the member may have acted on the request, or may still
};

/// What an HTTP answer of `status` with `body` means; a good one is parsed into `answer`.
Attempt judgeAnswer(long status, const std::string& body, nlohmann::json& answer);

/// What a transfer that broke off with `failure` means (no connection, a connection that closed
/// or timed out): the member failed, and it may hold the request if any byte of it went out.
Attempt judgeBrokenTransfer(const std::string& failure, bool requestWentOut);

/// Which member a request goes to, and what the failures of one operation come to. Thread-safe:
/// every request starts at the member that answered last.
class MemberRotation {
 public:
  using Clock = std::chrono::steady_clock;
  /// One attempt on `member` with `left` at most; a whole answer goes to `answer`.
  using Try =
      std::function<Attempt(std::size_t member, Clock::duration left, nlohmann::json& answer)>;

  /// `endpoints` name the members in messages; `timeout` is an operation's deadline and `user`
  /// the login that a refusal names.
  MemberRotation(std::vector<std::string> endpoints, std::chrono::milliseconds timeout,
                 std::string user);

  /// Runs `attempt` on one member after another until one answers and `read` reads its answer
  /// whole, a member refuses, or `deadline` passes; after every member failed once, it pauses
  /// briefly, so that an election can end. An answer of another shape (BadAnswer from `read`)
  /// fails its member, which may have acted on it. An expired login is renewed by `renewLogin`
  /// and tried again on the same member; without `renewLogin` it is a refusal. Raises StoreError
  /// naming `what` and the last failure; for a write, OutcomeUnknown instead once any member may
  /// hold it unsettled, as only an answer settles that.
  void run(const std::string& what, Clock::time_point deadline, Effect effect, const Try& attempt,
           const std::function<void()>& renewLogin, const std::function<void(const Answer&)>& read);

  /// The longest that one attempt may take: a member that holds a request (its leader died with
  /// it) must leave time for the others.
  Clock::duration attemptLimit() const { return timeout_ / 3; }

 private:
  Attempt readWhole(const Try& attempt, std::size_t member, Clock::duration left,
                    const std::function<void(const Answer&)>& read) const;
  [[noreturn]] void noAnswer(const std::string& what, std::size_t member,
                             const std::string& failure) const;
  [[noreturn]] void refused(const std::string& what, std::size_t member,
                            const std::string& failure) const;
  void nextMember(std::size_t failed);

  std::vector<std::string> endpoints_;
  std::chrono::milliseconds timeout_;
  std::string user_;
  std::atomic<std::size_t> current_{0};
};

}  // namespace persist
