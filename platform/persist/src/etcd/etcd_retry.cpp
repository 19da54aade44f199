// The retry rules: the gateway's answers judged, and the members tried in turn.
#include "etcd_retry.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "printable.h"

namespace persist {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The pause after every member has failed once, so that an election can end.
constexpr std::chrono::milliseconds roundPause{50};
// gRPC status codes that the gateway forwards and that another member or a retry may cure;
// resource exhaustion only as "too many requests", not as a message above the size limit.
constexpr std::uint64_t canceled = 1;
constexpr std::uint64_t deadlineExceeded = 4;
constexpr std::uint64_t resourceExhausted = 8;
constexpr std::uint64_t unavailable = 14;
constexpr std::uint64_t unauthenticated = 16;

bool says(const std::string& failure, const char* words) {
  return failure.find(words) != std::string::npos;
}

// Whether a member's failure turned the request away before etcd took it up, so that it cannot
// hold it: no leader to propose it to, too many proposals waiting, or the gateway could not reach
// its own server. Any other failure of a member that the request reached (the gateway's
// connection closing under it, the leader changing) may come after etcd committed it.
bool turnedAway(const std::string& failure) {
  return says(failure, "no leader") || says(failure, "too many requests") ||
         says(failure, "not capable") || says(failure, "Error while dialing");
}

}  // namespace

Attempt judgeAnswer(long status, const std::string& body, Json& answer) {
  Attempt attempt;
  answer = Json::parse(body, nullptr, false);
  if (status == 200 && answer.is_object()) {
    attempt.outcome = Attempt::Outcome::answered;
    return attempt;
  }
  std::uint64_t code = 0;
  attempt.failure = "HTTP status " + std::to_string(status) + " " +
                    printable(body.substr(0, body.find('\n')).substr(0, 200));
  if (answer.is_object()) {
    const Answer error(answer);
    code = error.number("code");
    const std::string message = error.text("message");
    attempt.failure = message.empty() ? attempt.failure : message;
  }
  if (code == unauthenticated || says(attempt.failure, "revision of auth store is old")) {
    attempt.outcome = Attempt::Outcome::loginExpired;
  } else if (code == unavailable || code == deadlineExceeded ||
             (code == resourceExhausted && says(attempt.failure, "too many requests")) ||
             (code == 0 && (status >= 500 || status == 0))) {
    attempt.outcome = Attempt::Outcome::memberFailed;
  } else {
    attempt.outcome = Attempt::Outcome::refused;
  }
  // etcd stopped waiting for a proposal that it may still commit (the request timed out, by
  // etcd's own deadline or the gateway's, or was canceled), or the member failed with it.
  attempt.undecided =
      code == deadlineExceeded || code == canceled || status == 504 ||
      says(attempt.failure, "timed out") || says(attempt.failure, "server stopped") ||
      (attempt.outcome == Attempt::Outcome::memberFailed && !turnedAway(attempt.failure));
  return attempt;
}

Attempt judgeBrokenTransfer(const std::string& failure, bool requestWentOut) {
  Attempt attempt;
  attempt.failure = failure;
  attempt.undecided = requestWentOut;
  return attempt;
}

MemberRotation::MemberRotation(std::vector<std::string> endpoints,
                               std::chrono::milliseconds timeout, std::string user)
    : endpoints_(std::move(endpoints)), timeout_(timeout), user_(std::move(user)) {}

void MemberRotation::nextMember(std::size_t failed) {
  std::size_t expected = failed;
  current_.compare_exchange_strong(expected, (failed + 1) % endpoints_.size());
}

void MemberRotation::noAnswer(const std::string& what, std::size_t member,
                              const std::string& failure) const {
  std::string members;
  for (const std::string& endpoint : endpoints_) {
    members += (members.empty() ? "" : ",") + endpoint;
  }
  throw StoreError("persist: no etcd member of " + members + " answered " + what + " within " +
                   std::to_string(timeout_.count()) + " ms; the last, " + endpoints_[member] +
                   ": " + failure);
}

void MemberRotation::refused(const std::string& what, std::size_t member,
                             const std::string& failure) const {
  if (says(failure, "authentication failed")) {
    throw StoreError("persist: etcd member " + endpoints_[member] + " refused the login of " +
                     user_ + ": " + failure);
  }
  const bool tooLarge = says(failure, "too large") || says(failure, "larger than max");
  throw StoreError("persist: etcd member " + endpoints_[member] + " refused " + what +
                   (tooLarge ? " as too large for the cluster (its --max-request-bytes, "
                               "1.5 MiB by default)"
                             : "") +
                   ": " + failure);
}

Attempt MemberRotation::readWhole(const Try& attempt, std::size_t member, Clock::duration left,
                                  const std::function<void(const Answer&)>& read) const {
  Json answer;
  try {
    Attempt result = attempt(member, left, answer);
    if (result.outcome == Attempt::Outcome::answered) {
      read(Answer(answer));
    }
    return result;
  } catch (const BadAnswer& error) {
    return judgeBrokenTransfer(error.what(), true);
  }
}

void MemberRotation::run(const std::string& what, Clock::time_point deadline, Effect effect,
                         const Try& attempt, const std::function<void()>& renewLogin,
                         const std::function<void(const Answer&)>& read) {
  std::size_t member = current_.load() % endpoints_.size();  // the one that answered last
  std::size_t failed = member;
  std::string failure = "no answer";
  std::optional<std::size_t> undecided;  // a member that may hold the write unsettled
  try {
    for (std::size_t tried = 0;; ++tried) {
      if (tried > 0 && tried % endpoints_.size() == 0) {
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + roundPause));
      }
      const Clock::duration left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        noAnswer(what, failed, failure);
      }
      const Attempt result = readWhole(attempt, member, std::min(left, attemptLimit()), read);
      if (result.undecided && effect == Effect::writes) {
        undecided = member;
      }
      switch (result.outcome) {
        case Attempt::Outcome::answered:
          return;
        case Attempt::Outcome::loginExpired:
          if (renewLogin) {
            renewLogin();
            failure = result.failure;
            failed = member;
            break;
          }
          [[fallthrough]];
        case Attempt::Outcome::refused:
          refused(what, member, result.failure);
        case Attempt::Outcome::memberFailed:
          failure = result.failure;
          failed = member;
          nextMember(member);
          member = (member + 1) % endpoints_.size();
          break;
      }
    }
  } catch (const StoreError& error) {
    if (!undecided) {
      throw;
    }
    throw OutcomeUnknown(std::string(error.what()) + "; " + what + " was sent to etcd member " +
                         endpoints_[*undecided] +
                         " and no answer settled it, so it may or may not have taken effect: "
                         "read it back");
  }
}

}  // namespace persist
