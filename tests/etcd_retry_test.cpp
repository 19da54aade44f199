// The etcd client's retry rules alone, without a network: what each answer of a member means,
// and where the members' answers lead one call (the next member, a refusal at once, a renewed
// login, an unknown outcome for a write that a member may hold).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "etcd_retry.h"

namespace {

using persist::Attempt;
using persist::Effect;
using Outcome = Attempt::Outcome;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// What etcd's gateway sends, by status and body.
struct Said {
  long status;
  std::string body;
};

// The HTTP status and the code in the body are passed separately because neither settles the
// verdict alone: the samples below hold two answers with code 8 and several with 503 and 14 that
// must be judged differently.
Said grpc(long status, int code, const std::string& message) {
  return {status, Json{{"code", code}, {"message", message}}.dump()};
}

// Besides standing for success, this body serves the test of a wrongly shaped answer: its "header"
// is an object, so a reader that asks for it as text fails.
const Said ok{200, R"({"header":{"revision":"7"}})"};
const Said noLeader = grpc(503, 14, "etcdserver: no leader");
const Said transportClosing = grpc(503, 14, "transport is closing");
const Said readFromServerFailed = grpc(503, 14, "error reading from server: EOF");
const Said leaderChanged = grpc(503, 14, "etcdserver: leader changed");
const Said timedOut = grpc(503, 14, "etcdserver: request timed out");
// Status and code are the same as for a transport that is closing, so only the message shows that
// the request never reached a server and cannot have been stored.
const Said gatewayCannotDial =
    grpc(503, 14,
         "connection error: desc = \"transport: Error while dialing: dial tcp 127.0.0.1:2379: "
         "connect: connection refused\"");
const Said tooManyRequests = grpc(429, 8, "etcdserver: too many requests");
// This shares code 8 with "too many requests" but has to be refused at once: another member would
// not help with a request of this size.
const Said aboveTheSizeLimit =
    grpc(400, 8, "grpc: received message larger than max (1700000 vs. 1572864)");
const Said tooLarge = grpc(400, 3, "etcdserver: request is too large");
const Said expiredToken = grpc(401, 16, "etcdserver: invalid auth token");
const Said oldAuthRevision = grpc(400, 9, "etcdserver: revision of auth store is old");
const Said deadlineExceeded = grpc(504, 4, "context deadline exceeded");
const Said canceled = grpc(499, 1, "context canceled");
// The body is plain text, not JSON, so judging it must not depend on parsing a code out of it.
const Said badGateway{502, "Bad Gateway"};

TEST(EtcdRetryRules, AnAnswerIsJudgedByWhetherAnotherMemberMayServeItAndWhetherItMayHaveLanded) {
  const struct {
    const char* name;
    Said said;
    Outcome outcome;
    // Whether a member may hold the request although the answer does not confirm it. This is
    // independent of the outcome: "canceled" is a refusal and still undecided, while "no leader"
    // lets the next member try and is decided.
    bool undecided;
  } cases[] = {
      {"a whole answer", ok, Outcome::answered, false},
      {"no leader: turned away before it was proposed", noLeader, Outcome::memberFailed, false},
      {"the gateway could not reach its server", gatewayCannotDial, Outcome::memberFailed, false},
      {"too many requests: turned away before it was proposed", tooManyRequests,
       Outcome::memberFailed, false},
      {"the gateway's connection closed under the request", transportClosing, Outcome::memberFailed,
       true},
      {"the server's answer broke off", readFromServerFailed, Outcome::memberFailed, true},
      {"the leader changed while it waited", leaderChanged, Outcome::memberFailed, true},
      {"etcd stopped waiting for it", timedOut, Outcome::memberFailed, true},
      {"the gateway's deadline passed", deadlineExceeded, Outcome::memberFailed, true},
      {"a 5xx answer without a code", badGateway, Outcome::memberFailed, true},
      {"resource exhaustion that is a size limit", aboveTheSizeLimit, Outcome::refused, false},
      {"a request too large for the cluster", tooLarge, Outcome::refused, false},
      {"canceled while etcd held it", canceled, Outcome::refused, true},
      {"an expired token", expiredToken, Outcome::loginExpired, false},
      {"a token of an older auth revision", oldAuthRevision, Outcome::loginExpired, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    Json answer;
    const Attempt attempt = persist::judgeAnswer(entry.said.status, entry.said.body, answer);
    EXPECT_EQ(attempt.outcome, entry.outcome);
    EXPECT_EQ(attempt.undecided, entry.undecided);
    // Anything but a whole answer must carry a text, since a caller would otherwise get an error
    // that says nothing.
    if (entry.outcome != Outcome::answered) {
      EXPECT_FALSE(attempt.failure.empty());
    }
  }
}

TEST(EtcdRetryRules, ABrokenTransferMayHoldTheRequestOnlyIfSomeOfItWentOut) {
  for (const bool wentOut : {false, true}) {
    const Attempt attempt = persist::judgeBrokenTransfer("Recv failure", wentOut);
    EXPECT_EQ(attempt.outcome, Outcome::memberFailed);
    EXPECT_EQ(attempt.undecided, wentOut);
    EXPECT_EQ(attempt.failure, "Recv failure");
  }
}

// Members that say, attempt after attempt, what their script says; the last word repeats.
struct ScriptedMembers {
  // The outer index is the member, the inner one that member's own attempts. Each script needs at
  // least one entry, because the index of its last word is computed as size() - 1.
  std::vector<std::vector<Said>> scripts;
  std::vector<std::size_t> tried;  // the member of each attempt, in order

  // The returned function keeps a pointer to this object, so the object must stay in place until
  // the rotation's run is over.
  persist::MemberRotation::Try attempt() {
    return [this](std::size_t member, Clock::duration, Json& answer) {
      const std::vector<Said>& script = scripts.at(member);
      // Counted before this attempt is recorded, so a member's first attempt gets turn 0. With
      // `tried` at {0, 1, 0}, the next attempt on member 0 gets turn 2; a script of two entries
      // then repeats entry 1.
      const std::size_t turn =
          static_cast<std::size_t>(std::count(tried.begin(), tried.end(), member));
      tried.push_back(member);
      const Said& said = script[std::min(turn, script.size() - 1)];
      return persist::judgeAnswer(said.status, said.body, answer);
    };
  }
};

enum class Ending { answered, storeError, outcomeUnknown };

// Runs one call through `rotation` on `members`; how it ended.
Ending runOnce(
    persist::MemberRotation& rotation, ScriptedMembers& members, Effect effect, bool withLogin,
    int* renewals = nullptr,
    const std::function<void(const persist::Answer&)>& read = [](const persist::Answer&) {}) {
  try {
    // Scripted answers come at once, so a call that no member settles keeps trying until these 300
    // ms have passed. With a login, `renewals` must not be null, as the renewal counts through it;
    // without one, an empty function is passed.
    rotation.run(
        "a call", Clock::now() + std::chrono::milliseconds(300), effect, members.attempt(),
        withLogin ? std::function<void()>([renewals] { ++*renewals; }) : std::function<void()>(),
        read);
    return Ending::answered;
  } catch (const persist::OutcomeUnknown& error) {
    // The wording is checked along with the type, so that a caller who sees only the message can
    // also tell an unknown outcome from a plain failure.
    EXPECT_THAT(error.what(), ::testing::HasSubstr("may or may not have taken effect"));
    return Ending::outcomeUnknown;
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), ::testing::Not(::testing::HasSubstr("may or may not")));
    return Ending::storeError;
  }
}

// The endpoints are only names here: attempts go to the script, so nothing is dialed. Member
// numbers are the positions in this list and must match those in the scripts.
persist::MemberRotation rotationOf(std::size_t members) {
  std::vector<std::string> endpoints;
  for (std::size_t at = 0; at < members; ++at) {
    endpoints.push_back("127.0.0.1:" + std::to_string(2379 + at));
  }
  return persist::MemberRotation(endpoints, std::chrono::milliseconds(300), "user");
}

TEST(EtcdRetryRules, EachAnswerLeadsTheCallToTheNextMemberARefusalOrAnUnknownOutcome) {
  const struct {
    const char* name;
    std::vector<std::vector<Said>> scripts;
    // The same answer ends differently by effect: a closing transport leaves a write unknown but
    // gives a read a plain store error, as a read leaves nothing behind.
    Effect effect;
    Ending ending;
    std::vector<std::size_t> firstTries;  // the members of the first attempts, in order
  } cases[] = {
      {"a size limit is refused at once, no other member tried",
       {{aboveTheSizeLimit}, {ok}},
       Effect::writes,
       Ending::storeError,
       {0}},
      {"too many requests goes to the next member",
       {{tooManyRequests}, {ok}},
       Effect::writes,
       Ending::answered,
       {0, 1}},
      {"no leader goes to the next member",
       {{noLeader}, {ok}},
       Effect::writes,
       Ending::answered,
       {0, 1}},
      {"a write turned away by every member until the deadline was not stored",
       {{noLeader}, {gatewayCannotDial}},
       Effect::writes,
       Ending::storeError,
       {0, 1, 0, 1}},
      {"a write whose member failed after the request reached it is unknown",
       {{transportClosing}},
       Effect::writes,
       Ending::outcomeUnknown,
       {0, 0}},
      {"a write that a member may hold stays unknown when the next refuses it",
       {{transportClosing}, {tooLarge}},
       Effect::writes,
       Ending::outcomeUnknown,
       {0, 1}},
      {"a write that a member may hold and the next stores is stored",
       {{leaderChanged}, {ok}},
       Effect::writes,
       Ending::answered,
       {0, 1}},
      {"a read is never unknown", {{transportClosing}}, Effect::reads, Ending::storeError, {0, 0}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    ScriptedMembers members{entry.scripts, {}};
    persist::MemberRotation rotation = rotationOf(entry.scripts.size());
    EXPECT_EQ(runOnce(rotation, members, entry.effect, false), entry.ending);
    // Stops here if there were too few attempts, because the range below would otherwise run past
    // the end of `tried`.
    ASSERT_GE(members.tried.size(), entry.firstTries.size());
    // Only the beginning is compared, since the number of attempts before the deadline depends on
    // timing. Two members that both turn the write away give 0, 1, 0, 1 and so on.
    EXPECT_EQ(std::vector<std::size_t>(
                  members.tried.begin(),
                  members.tried.begin() + static_cast<std::ptrdiff_t>(entry.firstTries.size())),
              entry.firstTries);
    // A failed call with a single expected attempt is a refusal, so here the whole count is fixed
    // and not just its beginning.
    if (entry.ending != Ending::answered && entry.firstTries.size() == 1) {
      EXPECT_EQ(members.tried.size(), 1U) << "a refusal tried again";
    }
  }
}

TEST(EtcdRetryRules, AnExpiredLoginIsRenewedOnTheSameMemberAndIsARefusalForTheLoginItself) {
  for (const Said& expired : {expiredToken, oldAuthRevision}) {
    // Without a renewal function the call stands for the login itself, which cannot be mended by
    // logging in again and has to end as a refusal.
    for (const bool withLogin : {true, false}) {
      SCOPED_TRACE(expired.body + (withLogin ? " with a login" : " during the login"));
      // Member 1 would answer at once, so a rotation that wrongly moved on after the expired token
      // would still succeed; only the order in `tried` gives it away.
      ScriptedMembers members{{{expired, ok}, {ok}}, {}};
      persist::MemberRotation rotation = rotationOf(2);
      int renewals = 0;
      EXPECT_EQ(runOnce(rotation, members, Effect::writes, withLogin, &renewals),
                withLogin ? Ending::answered : Ending::storeError);
      EXPECT_EQ(members.tried,
                (withLogin ? std::vector<std::size_t>{0, 0} : std::vector<std::size_t>{0}));
      EXPECT_EQ(renewals, withLogin ? 1 : 0);
    }
  }
}

TEST(EtcdRetryRules, AnAnswerOfAnotherShapeFailsItsMemberAndLeavesAWriteUnknown) {
  for (const Effect effect : {Effect::reads, Effect::writes}) {
    ScriptedMembers members{{{ok}, {ok}}, {}};
    persist::MemberRotation rotation = rotationOf(2);
    // The members answer well, and it is the reader that fails on the "header" object. The write
    // may therefore have landed, which is why its ending is unknown, while the read ends as a
    // store error.
    const Ending ending = runOnce(rotation, members, effect, false, nullptr,
                                  [](const persist::Answer& answer) { answer.text("header"); });
    EXPECT_EQ(ending, effect == Effect::writes ? Ending::outcomeUnknown : Ending::storeError);
    ASSERT_GE(members.tried.size(), 2U);
    EXPECT_EQ(members.tried[1], 1U) << "the next member was not tried";
  }
}

TEST(EtcdRetryRules, ACallStartsAtTheMemberThatAnsweredLast) {
  // Member 2 would answer too, so the second call tells three behaviours apart: staying with the
  // last good member gives 1, starting over gives 0 and then 1, and moving on with each call gives
  // 2.
  ScriptedMembers members{{{noLeader}, {ok}, {ok}}, {}};
  persist::MemberRotation rotation = rotationOf(3);
  EXPECT_EQ(runOnce(rotation, members, Effect::reads, false), Ending::answered);
  EXPECT_EQ(runOnce(rotation, members, Effect::reads, false), Ending::answered);
  EXPECT_EQ(members.tried, (std::vector<std::size_t>{0, 1, 1}));
}

}  // namespace
