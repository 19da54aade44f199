// The outcome of a call of the etcd store that no member settled: OutcomeUnknown for a write that
// a member may have taken, a plain StoreError for one that none can have taken and for every
// read. Scripted members stand in for etcd's answers that a real cluster gives only after seconds
// or by chance; the tool answers 6 for an unknown outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "persist/etcd_store.h"
#include "support/child_process.h"
#include "support/etcd_cluster.h"
#include "support/scripted_member.h"

namespace {

using persist::Kind;
using ::testing::HasSubstr;
using vimo_test::Reply;
using Script = vimo_test::ScriptedMember::Script;
using Clock = std::chrono::steady_clock;

// The words that separate the two kinds of failure: the tests want them in the message of every
// OutcomeUnknown they meet, and want them missing from a plain StoreError.
constexpr const char* unsettled = "may or may not have taken effect: read it back";

// etcd's answers, as its gateway sends them.
Reply timedOut() {
  // Sent for a write, this settles nothing: the cluster may still apply a request whose answer
  // timed out.
  return Reply::answer(503, R"({"code":14,"message":"etcdserver: request timed out"})");
}
// Status and code are the same as in timedOut and just the message differs, yet a set answered
// this way counts as not stored. The store therefore has to tell the two apart by their text.
Reply noLeader() { return Reply::answer(503, R"({"code":14,"message":"etcdserver: no leader"})"); }
Reply tooLarge() {
  // A definite refusal of this one request. It settles a write that no other member was sent, but
  // not one that an earlier member left unanswered.
  return Reply::answer(400, R"({"code":3,"message":"etcdserver: request is too large"})");
}
Reply expiredLogin() {
  // Turns down the token of a request, as opposed to refusedLogin, which turns down the user and
  // password themselves.
  return Reply::answer(401, R"({"code":16,"message":"etcdserver: invalid auth token"})");
}
Reply refusedLogin() {
  return Reply::answer(
      400,
      R"({"code":3,"message":"etcdserver: authentication failed, invalid user ID or password"})");
}

// The reply is copied into the script, so callers may pass a temporary.
Script always(const Reply& reply) {
  return [reply](const std::string&, const std::string&) { return reply; };
}

// `reply` for `method`, and a healthy member's answer to every other.
Script on(const std::string& method, const Reply& reply) {
  return [method, reply](const std::string& asked, const std::string& body) {
    return asked == method ? reply : vimo_test::healthyAnswer(asked, body);
  };
}

// `reply` for the transaction of a write, and a healthy member's answer to every other request.
Script onWrite(const Reply& reply) {
  // A kv/txn request isn't always a write: the reads before a batch of removals and the recording
  // of a secret's key use the same method. Checking the body lets those through to a healthy
  // answer, so a case fails at the write itself.
  return [reply](const std::string& method, const std::string& body) {
    return method == "kv/txn" && vimo_test::writes(body) ? reply
                                                         : vimo_test::healthyAnswer(method, body);
  };
}

// The store's settings without TLS, as the scripted members speak unless a case logs in; a key
// file and a password file of the test's own.
class EtcdOutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the name of the folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo-outcome-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    // The temporary stream is closed at the end of this statement, so the password is in the file
    // before its mode is narrowed to the owner.
    std::ofstream(folder + "/password") << "scripted\n";
    ::chmod((folder + "/password").c_str(), 0600);
    variables.emplace_back(
        std::make_unique<vimo_test::ScopedVariable>("VIMO_KEY_FILE", folder + "/secret.key"));
    // A short deadline, since a case whose members never settle the call, such as one answered 'no
    // leader', goes on until the deadline is over.
    variables.emplace_back(
        std::make_unique<vimo_test::ScopedVariable>("VIMO_ETCD_TIMEOUT_MS", "300"));
    // Given without a value, so that TLS and login settings of the environment the tests run in
    // don't reach the store; logIn adds its own on top of these.
    for (const char* name : {"VIMO_ETCD_CA", "VIMO_ETCD_CERT", "VIMO_ETCD_KEY", "VIMO_ETCD_USER",
                             "VIMO_ETCD_PASSWORD_FILE"}) {
      variables.emplace_back(std::make_unique<vimo_test::ScopedVariable>(name));
    }
  }

  void TearDown() override {
    // The settings go before the folder, as several of them name files in it.
    variables.clear();
    std::filesystem::remove_all(folder);
  }

  // Logins on: the user and the password file, and TLS, without which there is no login; the
  // certificate that members of the test show.
  const vimo_test::MemberCertificate& logIn() {
    // The certificate is made once for a test, and later cases that log in reuse it. The reference
    // returned stays valid for the whole test because the certificate is a member of the fixture.
    if (certificate.certFile.empty()) {
      certificate = vimo_test::makeMemberCertificate(folder, "ca", "member");
    }
    // These are added behind the variables of SetUp. A test notes the size of the vector before it
    // calls logIn and shrinks it back afterwards, which ends the login for the next case.
    variables.emplace_back(
        std::make_unique<vimo_test::ScopedVariable>("VIMO_ETCD_CA", folder + "/ca.crt"));
    variables.emplace_back(std::make_unique<vimo_test::ScopedVariable>("VIMO_ETCD_USER", "user"));
    variables.emplace_back(std::make_unique<vimo_test::ScopedVariable>("VIMO_ETCD_PASSWORD_FILE",
                                                                       folder + "/password"));
    return certificate;
  }

  std::string folder;
  vimo_test::MemberCertificate certificate;
  // The environment settings in force, each held for as long as its entry lives. Order matters:
  // what a case adds stands at the end and can be cut off without touching the settings of SetUp.
  std::vector<std::unique_ptr<vimo_test::ScopedVariable>> variables;
};

// The call that a case makes on the store; the switch in each test maps it to arguments.
enum class Operation { set, setSecret, remove, removeTwo, get, list };
// How a call ended: stored means that it returned, unknown that it threw OutcomeUnknown, and
// notStored that it threw any other StoreError.
enum class Outcome { stored, unknown, notStored };

// GoogleTest finds this by argument-dependent lookup and prints the word in a failed comparison
// instead of a bare number. It must therefore stay in the namespace of Outcome.
void PrintTo(Outcome outcome, std::ostream* out) {
  *out << (outcome == Outcome::stored    ? "stored"
           : outcome == Outcome::unknown ? "unknown"
                                         : "not stored");
}

// One member of a case: a script, or none for a port that refuses connections.
struct Member {
  std::optional<Script> script;
};

// Each case starts its members, lists them in the setting in their order, makes one call and
// compares the way it ended. One member that may have taken a write is enough for an unknown
// outcome, whatever a later one refuses; a later success still settles it as stored. Reads change
// nothing, so their failures are plain ones.
TEST_F(EtcdOutcomeTest, OnlyAWriteThatAMemberMayHaveTakenHasAnUnknownOutcome) {
  const Member refusing{std::nullopt};
  const struct {
    const char* name;
    // In the order of the setting's endpoints, which is what 'one member' and 'the next' in the
    // names rely on.
    std::vector<Member> members;
    Operation operation;
    Outcome outcome;
    bool login = false;
  } cases[] = {
      {"a set whose connection closes after the request",
       {{onWrite(Reply::hangUp())}},
       Operation::set,
       Outcome::unknown},
      {"a removal whose connection closes after the request",
       {{onWrite(Reply::hangUp())}},
       Operation::remove,
       Outcome::unknown},
      {"a set that etcd says timed out", {{onWrite(timedOut())}}, Operation::set, Outcome::unknown},
      {"a set whose member failed after the request reached it",
       {{onWrite(Reply::answer(503, R"({"code":14,"message":"transport is closing"})"))}},
       Operation::set,
       Outcome::unknown},
      {"the record of a new key, whose connection closes after the request",
       {{on("kv/txn", Reply::hangUp())}},
       Operation::setSecret,
       Outcome::unknown},
      {"a set unanswered by one member and refused by the next",
       {{onWrite(Reply::hangUp())}, {onWrite(tooLarge())}},
       Operation::set,
       Outcome::unknown},
      {"a set unanswered by one member, then a login refused by the next",
       {{onWrite(Reply::hangUp())}, {[](const std::string& method, const std::string&) {
          // This member accepts no token and no new login either. That is a firm refusal, but it
          // says nothing of the write that the first member received before it hung up, so the
          // outcome stays unknown.
          return method == "auth/authenticate" ? refusedLogin() : expiredLogin();
        }}},
       Operation::set,
       Outcome::unknown,
       true},
      {"a set unanswered by one member, then stored by the next",
       {{onWrite(Reply::hangUp())}, {vimo_test::healthyAnswer}},
       Operation::set,
       Outcome::stored},
      {"a set answered in another shape by every member",
       {{onWrite(Reply::answer(200, R"({"succeeded":"true"})"))}},
       Operation::set,
       Outcome::unknown},
      {"a set refused by the member", {{onWrite(tooLarge())}}, Operation::set, Outcome::notStored},
      {"a set answered 'no leader' until the deadline",
       {{onWrite(noLeader())}},
       Operation::set,
       Outcome::notStored},
      {"a set to members that refuse connections",
       {refusing, refusing},
       Operation::set,
       Outcome::notStored},
      {"a read whose connection closes after the request",
       {{always(Reply::hangUp())}},
       Operation::get,
       Outcome::notStored},
      {"a read answered in another shape by every member",
       {{always(Reply::answer(200, R"({"kvs":{}})"))}},
       Operation::get,
       Outcome::notStored},
      {"a listing that etcd says timed out",
       {{always(timedOut())}},
       Operation::list,
       Outcome::notStored},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Marks where the settings of SetUp end, so that those of a login can be taken off again after
    // the case.
    const std::size_t kept = variables.size();
    // With a null pointer the members speak without TLS, which matches a store that has no
    // certificate authority set.
    const vimo_test::MemberCertificate* tls = entry.login ? &logIn() : nullptr;
    std::vector<std::unique_ptr<vimo_test::ScriptedMember>> scripted;
    std::vector<std::unique_ptr<vimo_test::RefusingPort>> refusers;
    std::string endpoints;
    for (const Member& member : entry.members) {
      std::string endpoint;
      if (member.script) {
        // Held by pointer, so a member stays at its address while the vector grows.
        scripted.push_back(std::make_unique<vimo_test::ScriptedMember>(*member.script, tls));
        endpoint = scripted.back()->endpoint();
      } else {
        // The port object is kept until the end of the case, past the last attempt of the store to
        // connect to it.
        refusers.push_back(std::make_unique<vimo_test::RefusingPort>());
        endpoint = refusers.back()->endpoint();
      }
      endpoints += (endpoints.empty() ? "" : ",") + endpoint;
    }
    const auto store = persist::storeFromSetting("etcd://" + endpoints + "/outcome");
    try {
      // The call to get needs a place for this answer, but the cases here are about how the call
      // ends, so the value isn't looked at.
      bool found = false;
      switch (entry.operation) {
        case Operation::set:
          store->set(Kind::plain, "p", "v");
          break;
        case Operation::setSecret:
          store->set(Kind::secret, "s", "v");
          break;
        case Operation::remove:
          store->remove(Kind::plain, "p");
          break;
        case Operation::removeTwo:
          store->apply({persist::Write::removal(Kind::plain, "p"),
                        persist::Write::removal(Kind::plain, "q")});
          break;
        case Operation::get:
          store->get(Kind::plain, "p", found);
          break;
        case Operation::list:
          store->list(Kind::plain, "");
          break;
      }
      // Reached when the call threw nothing, so a case that expects either kind of failure is
      // reported here.
      EXPECT_EQ(entry.outcome, Outcome::stored) << "no error";
    } catch (const persist::OutcomeUnknown& error) {
      // This handler has to come before the one for StoreError, which takes unknown outcomes too:
      // in the opposite order each of them would be counted as a plain failure.
      EXPECT_EQ(entry.outcome, Outcome::unknown) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(unsettled));
    } catch (const persist::StoreError& error) {
      EXPECT_EQ(entry.outcome, Outcome::notStored) << error.what();
      EXPECT_THAT(error.what(), ::testing::Not(HasSubstr(unsettled)));
    }
    // Ends the login of this case, if it had one; without this the next case would ask members
    // without TLS for a login.
    variables.resize(kept);
  }
}

// Each operation below sends a read whose answer comes at half a second, then a write that no
// member answers (its own, or the record of the key): it ends at its one deadline, not at a
// deadline of the write's own.
TEST_F(EtcdOutcomeTest, OperationOfSeveralRequestsEndsAtItsOneDeadline) {
  // Takes the place of the 300 ms from SetUp until this test ends. An attempt gets a third of the
  // deadline, here about 667 ms, so an answer after 500 ms still comes in time and the operation
  // moves on to its write.
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "2000");
  const auto late = std::chrono::milliseconds(500);
  const auto deadline = std::chrono::milliseconds(2000);
  const auto guardedWrite = [](const std::string& body) { return vimo_test::writes(body); };
  const auto keyRecord = [](const std::string& body) {
    // The record of a key is a transaction that puts something but isn't a guarded write, so it
    // takes both conditions to pick it out. The set of a secret thus gets stuck before its own
    // write is sent.
    return !vimo_test::writes(body) && body.find("request_put") != std::string::npos;
  };
  const struct {
    const char* name;
    std::function<void(persist::Store&)> call;
    // Tells from the body of a kv/txn request whether the member leaves it without an answer.
    std::function<bool(const std::string& body)> unanswered;
  } cases[] = {
      {"a compare-and-set of a secret",
       [](persist::Store& store) { store.compareAndSet(Kind::secret, "s", std::nullopt, "v"); },
       guardedWrite},
      {"a set of a secret, whose key is recorded first",
       [](persist::Store& store) { store.set(Kind::secret, "s", "v"); }, keyRecord},
      {"a batch of two removals",
       [](persist::Store& store) {
         store.apply({persist::Write::removal(Kind::plain, "a"),
                      persist::Write::removal(Kind::plain, "b")});
       },
       guardedWrite},
  };
  // The cases run side by side, as each one waits for its full deadline: together they take about
  // two seconds instead of six.
  std::vector<std::thread> runs;
  // Both vectors get their full size before a thread starts, and a thread writes just the element
  // of its own case. That is why they need no lock.
  std::vector<std::string> failures(std::size(cases));
  std::vector<Clock::duration> took(std::size(cases));
  // Holding pointers keeps a member in place when the next one is added while earlier cases are
  // already talking to theirs.
  std::vector<std::unique_ptr<vimo_test::ScriptedMember>> members;
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    members.push_back(std::make_unique<vimo_test::ScriptedMember>(
        [late, unanswered = cases[at].unanswered, requests = std::make_shared<std::atomic<int>>(0)](
            const std::string& method, const std::string& body) {
          // Just the first request is delayed. The counter sits behind a shared pointer because a
          // script must be copyable and an atomic isn't; copies of the script go on counting
          // together.
          if ((*requests)++ == 0) {
            std::this_thread::sleep_for(late);
          }
          // Silence leaves the request open, unlike hangUp, so the store learns nothing until its
          // own time runs out.
          return method == "kv/txn" && unanswered(body) ? Reply::silence()
                                                        : vimo_test::healthyAnswer(method, body);
        }));
    const auto store =
        persist::storeFromSetting("etcd://" + members.back()->endpoint() + "/leases");
    // The index and the store are copied into the thread, since both end with this turn of the
    // loop. The cases and the results are taken by reference and outlive the threads, which are
    // joined below.
    runs.emplace_back([&, at, store] {
      const auto start = Clock::now();
      try {
        cases[at].call(*store);
      } catch (const persist::StoreError& error) {
        // The text stays empty if the call succeeds, and an empty text then fails the check for
        // the deadline's message.
        failures[at] = error.what();
      }
      took[at] = Clock::now() - start;
    });
  }
  for (std::thread& run : runs) {
    // All threads must have ended before the results are read and before the members they talk to
    // go away.
    run.join();
  }
  for (std::size_t at = 0; at < std::size(cases); ++at) {
    SCOPED_TRACE(cases[at].name);
    EXPECT_THAT(failures[at], ::testing::HasSubstr("within 2000 ms"));
    // The limit is 2000 + 250 = 2250 ms. A write that started a deadline of its own after the late
    // read would end at about 500 + 2000 = 2500 ms and fail here.
    EXPECT_LT(took[at], deadline + late / 2);
  }
}

// Both ports refuse, so the message has to choose one. The test reads the endpoint that the
// message names as the last and checks that the error text behind it speaks of the same port.
TEST_F(EtcdOutcomeTest, FailureNamesTheMemberThatFailedLast) {
  const vimo_test::RefusingPort first;
  const vimo_test::RefusingPort second;
  try {
    persist::storeFromSetting("etcd://" + first.endpoint() + "," + second.endpoint() + "/outcome")
        ->set(Kind::plain, "p", "v");
    FAIL() << "no error";
  } catch (const persist::StoreError& error) {
    const std::string message = error.what();
    const std::size_t at = message.find("; the last, ");
    ASSERT_NE(at, std::string::npos) << message;
    // The text searched for is 12 characters long, so this is where the endpoint begins.
    const std::size_t start = at + 12;
    const std::string named = message.substr(start, message.find(": ", start) - start);
    EXPECT_THAT(message.substr(start),
                HasSubstr(": Failed to connect to 127.0.0.1 port " + named.substr(10)))
        << named;
  }
}

// Runs the tool on the store at `setting`; returns its output and exit code.
std::pair<std::string, int> tool(const std::string& setting,
                                 const std::vector<std::string>& words) {
  // The store is given on the command line, in front of the words of the command itself.
  std::vector<std::string> arguments = {VIMO_TOOL_FILE, "--store", setting};
  arguments.insert(arguments.end(), words.begin(), words.end());
  vimo_test::Child child(arguments, {});
  // The output is read to its end before the wait for the exit code, so both belong to a finished
  // run.
  std::string output = child.readAll();
  return {output, vimo_test::exitCode(child.wait())};
}

TEST_F(EtcdOutcomeTest, ToolAnswersSixForAWriteOfUnknownOutcomeAndFourForAFailedOne) {
  // Three members cover the three ways to fail: a write left open by a closed connection, a write
  // refused outright, and a member that hangs up on everything, reads included.
  const vimo_test::ScriptedMember unsettling(onWrite(Reply::hangUp()));
  const vimo_test::ScriptedMember refusing(onWrite(tooLarge()));
  const vimo_test::ScriptedMember unreadable(always(Reply::hangUp()));
  const struct {
    // A reference, so several cases share one running member.
    const vimo_test::ScriptedMember& member;
    std::vector<std::string> words;
    int code;
  } cases[] = {
      {unsettling, {"set", "app/x", "v"}, 6},
      {unsettling, {"unset", "app/x"}, 6},
      {refusing, {"set", "app/x", "v"}, 4},
      {unreadable, {"get", "app/x"}, 4},
  };
  for (const auto& entry : cases) {
    const auto [output, code] = tool("etcd://" + entry.member.endpoint() + "/tool", entry.words);
    EXPECT_EQ(code, entry.code) << entry.words[0] << ": " << output;
    EXPECT_THAT(output, HasSubstr("vimo: persist: ")) << entry.words[0];
    // Comparing the two conditions checks both directions: the words must appear with code 6 and
    // must not appear with code 4.
    EXPECT_EQ(output.find(unsettled) != std::string::npos, entry.code == 6) << output;
  }
}

}  // namespace

namespace {

// A range's answer that finds `value` at `key`, changed last at revision 5.
std::string found(const std::string& key, const std::string& value) {
  // etcd's JSON gateway carries keys and values as base64 and 64-bit integers as strings, hence
  // the quotes around the revision.
  return R"({"kvs":[{"key":")" + vimo_test::base64(key) + R"(","value":")" +
         vimo_test::base64(value) + R"(","mod_revision":"5"}]})";
}

// Each case scripts its members and turns the result of one call into a word, or into the text of
// its error, which is then compared with the expected text.
TEST_F(EtcdOutcomeTest, MemberRulesThatOnlyScriptedAnswersShow) {
  // The name of the store in the setting, and also the start of its keys: the plain path x lies at
  // rules/p/x. The scripted answers have to use the same prefix.
  const std::string prefix = "rules";
  // A batch of removals whose first attempt landed and found an attribute changed since its
  // read, and whose answer was lost: the resend finds that record, and the batch decides again
  // from a new read, which finds nothing.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  // Answers by counting. The first read finds x at revision 5 and no y, the first write reports
  // the earlier landing, and the second read finds neither. The counters are atomic because the
  // script runs on the member's side while the test's thread is in the call.
  const Script changedThenGone = [&](const std::string& method, const std::string& body) {
    if (method == "kv/txn" && !vimo_test::writes(body)) {
      // A transaction that isn't a write is the batch's look at its two keys, with one response
      // per key in the order x, y.
      return Reply::answer(200, reads++ == 0 ? R"({"responses":[{"response_range":)" +
                                                   found(prefix + "/p/x", "") +
                                                   R"(},{"response_range":{}}]})"
                                             : R"({"responses":[{"response_range":{}},)"
                                               R"({"response_range":{}}]})");
    }
    // Reads have returned above, so the counter moves for writes alone. The answer has no
    // succeeded field, which stands for a marker that was already there, and it brings back the
    // record of the first landing: changed.
    if (method == "kv/txn" && writes++ == 0) {
      return Reply::answer(200, R"({"responses":[{"response_range":)" +
                                    found(prefix + "/done/id", "changed") + "}]}");
    }
    return vimo_test::healthyAnswer(method, body);
  };
  const struct {
    const char* name;
    std::vector<Script> members;
    Operation operation;
    // Compared as a part of the result, so a few telling words of an error are enough.
    const char* outcome;  // "found", "absent", or the error that the call raises
  } cases[] = {
      {"a 5xx answer without a gRPC code goes to the next member",
       {always(Reply::answer(502, "Bad Gateway")),
        on("kv/range", Reply::answer(200, found(prefix + "/p/x", "v")))},
       Operation::get,
       "found"},
      {"a watch that was never created is no answer: the next member gives the changes",
       {always(Reply::silence()),
        on("watch", Reply::answer(200, R"({"result":{"created":true}})"
                                       "\n"
                                       R"({"result":{"events":[{"kv":{"key":")" +
                                           vimo_test::base64(prefix + "/p/x") +
                                           R"(","value":"dg==","mod_revision":"9"}}]}})"
                                           "\n"))},
       Operation::list,  // stands for a read of the feed here
       "found"},
      {"the key check that another process recorded first is the one used",
       {on("kv/txn", Reply::answer(200, R"({"responses":[{"response_range":)" +
                                            found(prefix + "/key-check", "another key") + "}]}"))},
       Operation::setSecret,
       "belongs to another store"},
      {"a batch of removals whose first landing found a change decides again",
       {changedThenGone},
       Operation::removeTwo,
       "absent"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::vector<std::unique_ptr<vimo_test::ScriptedMember>> members;
    std::string endpoints;
    for (const Script& script : entry.members) {
      members.push_back(std::make_unique<vimo_test::ScriptedMember>(script));
      endpoints += (endpoints.empty() ? "" : ",") + members.back()->endpoint();
    }
    // The store takes its endpoints in the order of the scripts, so the faulty member of a case is
    // listed before the one that helps out.
    const auto store = persist::storeFromSetting("etcd://" + endpoints + "/" + prefix);
    std::string outcome;
    try {
      bool exists = false;
      switch (entry.operation) {
        case Operation::get:
          store->get(Kind::plain, "x", exists);
          break;
        case Operation::list:
          // Position 8 is just before the scripted event at revision 9, so exactly one change is
          // due. The first member never confirms its watch and must not pass for a feed without
          // changes.
          exists = store->changesAfter(8, 10, std::chrono::milliseconds(100)).size() == 1;
          break;
        case Operation::setSecret:
          store->set(Kind::secret, "x", "v");
          // Reached if the set throws nothing. The case expects an error, so 'found' would then
          // fail the comparison.
          exists = true;
          break;
        case Operation::remove:
          exists = store->remove(Kind::plain, "x");
          break;
        case Operation::removeTwo:
          // The batch returns how much it changed. After the second read finds neither path that
          // is nothing, which gives 'absent' although the first read had found x.
          exists = store->apply({persist::Write::removal(Kind::plain, "x"),
                                 persist::Write::removal(Kind::plain, "y")}) > 0;
          break;
        case Operation::set:
          break;
      }
      outcome = exists ? "found" : "absent";
    } catch (const persist::StoreError& error) {
      outcome = error.what();
    }
    EXPECT_THAT(outcome, HasSubstr(entry.outcome));
    if (entry.operation == Operation::setSecret) {
      // Nothing sealed with the wrong key went out: the record's transaction was the only one.
      const auto methods = members[0]->methods();
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "kv/txn"), 1);
    }
  }
}

}  // namespace

namespace {

// A watch is given a third of the deadline to be created, and then waits a second for the
// history that etcd sends after the creation; the transfer's own timeout must not end it sooner.
TEST_F(EtcdOutcomeTest, WatchGetsTheHistoryThatASlowMemberSendsAfterItsShareOfTheDeadline) {
  // A third of 1500 ms is 500 ms, the share that a watch gets for its creation.
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "1500");
  const std::string created = R"({"result":{"header":{"revision":"9"},"created":true}})"
                              "\n";
  const std::string history = R"({"result":{"events":[{"kv":{"key":")" +
                              vimo_test::base64("slow/p/x") +
                              R"(","value":"dg==","mod_revision":"9"}}]}})"
                              "\n";
  // The history comes 0.7 s after the creation: past the attempt's 0.5 s, within the second.
  const vimo_test::ScriptedMember slow(
      on("watch", Reply::late(created, std::chrono::milliseconds(700), history)));
  const auto store = persist::storeFromSetting("etcd://" + slow.endpoint() + "/slow");
  // The caller itself is ready to wait 0 ms, so the change can arrive only if the store allows the
  // history its own time after the creation.
  const auto changes = store->changesAfter(8, 10, std::chrono::milliseconds(0));
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].path, "x");
  EXPECT_EQ(changes[0].value, "v");
  // Two entries here would mean that the first watch was cut off and the history came from a
  // second one.
  EXPECT_EQ(slow.methods(), std::vector<std::string>{"watch"}) << "the watch was opened again";
}

// The request id of a write: the marker key that guards its transaction.
std::string markerOf(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a discarded value, which is no object
  // and yields an empty marker.
  const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
  return request.is_object() ? request["compare"][0]["key"].get<std::string>() : "";
}

// The first member gives one malformed answer and is healthy otherwise; the second is healthy
// throughout. The call must succeed, both members must have seen the request in question, and a
// write must have kept its marker from one member to the next.
TEST_F(EtcdOutcomeTest, AnswerOfAnotherShapeFailsItsMemberAndTheNextServesTheSameRequest) {
  const std::string prefix = "shapes";
  const std::string event = R"({"result":{"events":[{"kv":{"key":")" +
                            vimo_test::base64(prefix + "/p/x") +
                            R"(","value":"dg==","mod_revision":"9"}}]}})"
                            "\n";
  const std::string created = R"({"result":{"created":true}})"
                              "\n";
  // Separate from Operation because the feed and its end are calls of their own here.
  enum class Call { get, list, feedEnd, feed, set, setSecret, remove, removeTwo };
  // Each case spoils one answer. Some are wrong in type, such as a string for a boolean; others
  // have the right type and a value that can't be used: 18446744073709551616 is 2 to the power of
  // 64, one more than an unsigned 64-bit number holds.
  const struct {
    const char* name;
    // The request that the first member answers wrongly, and the one that both members must have
    // received in the end.
    const char* method;
    Reply wrong;
    Call call;
    bool login = false;
  } cases[] = {
      {"a string where a range's list goes", "kv/range", Reply::answer(200, R"({"kvs":"x"})"),
       Call::get},
      {"a number where a value goes", "kv/range", Reply::answer(200, R"({"kvs":[{"value":5}]})"),
       Call::get},
      {"a value that is not base64", "kv/range",
       Reply::answer(200, R"({"kvs":[{"value":"no*base64"}]})"), Call::get},
      {"key-values that are no objects", "kv/range", Reply::answer(200, R"({"kvs":[7]})"),
       Call::list},
      {"a listed key outside the range asked for", "kv/range",
       Reply::answer(200, R"({"kvs":[{"key":")" + vimo_test::base64("other") + R"("}]})"),
       Call::list},
      {"a revision with a sign", "kv/range", Reply::answer(200, R"({"header":{"revision":"-1"}})"),
       Call::feedEnd},
      {"a revision past 64 bits", "kv/range",
       Reply::answer(200, R"({"header":{"revision":"18446744073709551616"}})"), Call::feedEnd},
      {"an error whose code is a string", "kv/range",
       Reply::answer(503, R"({"code":"14","message":"etcdserver: no leader"})"), Call::get},
      {"a login token that is a number", "auth/authenticate", Reply::answer(200, R"({"token":5})"),
       Call::get, true},
      {"a lease id that is a boolean", "lease/grant",
       Reply::answer(200, R"({"ID":true,"TTL":"120"})"), Call::set},
      {"a write whose landing is a string", "kv/txn",
       Reply::answer(200,
                     R"({"succeeded":"true","responses":[{"response_txn":{"succeeded":true}}]})"),
       Call::set},
      {"a write whose decision is a string", "kv/txn",
       Reply::answer(200,
                     R"({"succeeded":true,"responses":[{"response_txn":{"succeeded":"true"}}]})"),
       Call::set},
      {"a write whose responses are no list", "kv/txn",
       Reply::answer(200, R"({"succeeded":true,"responses":{"response_txn":{}}})"), Call::set},
      {"a write that landed before, without its record", "kv/txn",
       Reply::answer(200, R"({"responses":[{"response_range":{}}]})"), Call::set},
      {"a removal's look at its key as a string", "kv/txn",
       Reply::answer(200, R"({"succeeded":true,"responses":[{"response_txn":{"succeeded":true,)"
                          R"("responses":[{},{"response_txn":"found"}]}}]})"),
       Call::remove},
      {"a read of removals with a revision that is no number", "kv/txn",
       Reply::answer(200, R"({"responses":[{"response_range":{"kvs":[{"mod_revision":"x"}]}}]})"),
       Call::removeTwo},
      {"a key check value that is a number", "kv/txn",
       Reply::answer(200, R"({"responses":[{"response_range":{"kvs":[{"value":1}]}}]})"),
       Call::setSecret},
      {"a watch created as a string", "watch",
       Reply::answer(200, R"({"result":{"created":"yes"}})"
                          "\n"),
       Call::feed},
      {"a watch's events as a string", "watch",
       Reply::answer(200, created + R"({"result":{"events":"x"}})"
                                    "\n"),
       Call::feed},
      {"a watch event whose key is a number", "watch",
       Reply::answer(200, created + R"({"result":{"events":[{"kv":{"key":5}}]}})"
                                    "\n"),
       Call::feed},
      {"a watch error that is no object", "watch",
       Reply::answer(200, R"({"error":"x"})"
                          "\n"),
       Call::feed},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::size_t kept = variables.size();
    const vimo_test::MemberCertificate* tls = entry.login ? &logIn() : nullptr;
    // The two members may run their scripts at the same time, and both add to the markers.
    std::mutex mutex;
    std::vector<std::string> markers;  // of every write either member was sent
    // Wraps a reply in a script that first notes the marker of a write. The reply is captured by
    // value, so the script doesn't depend on the argument it was made from.
    const auto recorded = [&](const Reply& reply) {
      return [&, reply](const std::string& method, const std::string& body) {
        if (method == "kv/txn" && vimo_test::writes(body)) {
          const std::lock_guard<std::mutex> guard(mutex);
          markers.push_back(markerOf(body));
        }
        return reply;
      };
    };
    const vimo_test::ScriptedMember wrong(
        [&](const std::string& method, const std::string& body) {
          // Requests on the way to the spoiled one get healthy answers. A set whose lease is to be
          // refused, for instance, must meet no other trouble before it.
          return recorded(method == entry.method
                              ? entry.wrong
                              : vimo_test::healthyAnswer(method, body))(method, body);
        },
        tls);
    const vimo_test::ScriptedMember healthy(
        [&](const std::string& method, const std::string& body) {
          // The watch gets an answer of its own here, the creation followed by one event at
          // revision 9, which is what the feed cases count.
          return recorded(method == "watch" ? Reply::answer(200, created + event)
                                            : vimo_test::healthyAnswer(method, body))(method, body);
        },
        tls);
    // The faulty member comes first, so the call meets the malformed answer before it can be
    // served by the other.
    const auto store = persist::storeFromSetting("etcd://" + wrong.endpoint() + "," +
                                                 healthy.endpoint() + "/" + prefix);
    try {
      bool found = false;
      switch (entry.call) {
        case Call::get:
          store->get(Kind::plain, "x", found);
          break;
        case Call::list:
          store->list(Kind::plain, "");
          break;
        case Call::feedEnd:
          // The second member's revision is 1. Any other number would mean that something of the
          // malformed revision had been used.
          EXPECT_EQ(store->feedEnd(), 1U);
          break;
        case Call::feed:
          EXPECT_EQ(store->changesAfter(8, 10, std::chrono::milliseconds(100)).size(), 1U);
          break;
        case Call::set:
          store->set(Kind::plain, "x", "v");
          break;
        case Call::setSecret:
          store->set(Kind::secret, "x", "v");
          break;
        case Call::remove:
          store->remove(Kind::plain, "x");
          break;
        case Call::removeTwo:
          store->apply({persist::Write::removal(Kind::plain, "x"),
                        persist::Write::removal(Kind::plain, "y")});
          break;
      }
    } catch (const std::exception& error) {
      // No case may end in an error, whatever its type: a malformed answer is a failure of the
      // member and not of the call.
      ADD_FAILURE() << error.what();
    }
    // Shows that the malformed answer was really given; without this a case could pass because the
    // store never asked the first member.
    EXPECT_THAT(wrong.methods(), ::testing::Contains(entry.method));
    EXPECT_THAT(healthy.methods(), ::testing::Contains(entry.method));
    // A write goes on under its own request id: its marker settles whether it was made.
    const std::set<std::string> distinct(markers.begin(), markers.end());
    // Reads and feeds send no write and leave the set empty, so the limit is at most one. A write
    // sent to both members must show the same marker twice; a second marker could let the write
    // land twice.
    EXPECT_LE(distinct.size(), 1U);
    variables.resize(kept);
  }
}

}  // namespace
