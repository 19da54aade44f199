// The etcd store before a member whose answers come late, and the requests that each operation
// sends: a front before one member of a real cluster hands every request on, holds the answer
// for as long as the test says, and keeps the methods it was sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persist/etcd_store.h"
#include "support/etcd_cluster.h"
#include "support/scripted_member.h"

namespace {

using persist::Kind;
using Clock = std::chrono::steady_clock;

class EtcdSlowMemberTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.useEnvironment(keyFile); }

  // A store on the cluster through the front alone.
  std::shared_ptr<persist::Store> throughFront(const std::string& prefix) const {
    return persist::storeFromSetting("etcd://" + front.endpoint() + "/" + prefix);
  }

  // A store on the healthy members, to see what the cluster holds.
  std::shared_ptr<persist::Store> direct(const std::string& prefix) const {
    return persist::storeFromSetting(cluster.setting(prefix, {1, 2}));
  }

  // The requests that `call` sends through the front.
  std::vector<std::string> requestsOf(const std::function<void()>& call) const {
    const std::size_t before = front.methods().size();
    call();
    const std::vector<std::string> methods = front.methods();
    return {methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end()};
  }

  // Logins that outlast the test, so that none is renewed while answers come late.
  vimo_test::EtcdCluster cluster{std::vector<std::string>{"--auth-token-ttl=300"}};
  const std::string keyFile = cluster.folder() + "/secret.key";
  std::atomic<int> answerDelayMs{0};
  const vimo_test::MemberCertificate certificate =
      vimo_test::makeMemberCertificate(cluster.folder(), "ca", "front");
  const vimo_test::ScriptedMember front{
      [this](const vimo_test::Request& request) {
        const auto answerAt = Clock::now() + std::chrono::milliseconds(answerDelayMs.load());
        vimo_test::Reply reply = vimo_test::forward(cluster.clientEndpoint(0), request,
                                                    cluster.folder() + "/client.crt");
        std::this_thread::sleep_until(answerAt);
        return reply;
      },
      &certificate};
};

TEST_F(EtcdSlowMemberTest, SecretOperationsSettleWithinTheDeadlineOfLateAnswers) {
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "3000");
  const auto slow = throughFront("late");
  // The login, the lease of the write's record and the key's record, before answers slow down.
  slow->set(Kind::secret, "s", "before");
  answerDelayMs = 950;
  const auto within = [](const char* name, const std::function<void()>& call) {
    const auto start = Clock::now();
    try {
      call();
    } catch (const persist::StoreError& error) {
      ADD_FAILURE() << name << ": " << error.what();
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000)) << name;
  };
  within("a compare-and-set of a secret", [&] {
    EXPECT_TRUE(slow->compareAndSet(Kind::secret, "s", std::string("before"), "after"));
  });
  within("a read of a secret", [&] {
    bool found = false;
    EXPECT_EQ(slow->get(Kind::secret, "s", found), "after");
  });
  within("a compare-and-set that finds another value", [&] {
    EXPECT_FALSE(slow->compareAndSet(Kind::secret, "s", std::string("before"), "lost"));
  });
  answerDelayMs = 0;
  bool found = false;
  EXPECT_EQ(direct("late")->get(Kind::secret, "s", found), "after");
}

TEST_F(EtcdSlowMemberTest, EachOperationTakesTheRoundTripsItNeedsAndAFailedOneMakesNothing) {
  const auto store = throughFront("trips");
  store->set(Kind::plain, "present", "v");  // the login and the lease
  store->set(Kind::secret, "sealed", "v");  // the key's record
  const std::vector<std::string> oneTransaction{"kv/txn"};
  const std::vector<std::string> oneRead{"kv/range"};
  bool found = false;
  const struct {
    const char* name;
    std::function<bool()> call;
    bool answer;
    std::vector<std::string> requests;
  } cases[] = {
      {"a set", [&] { return store->set(Kind::plain, "p", "v"); }, true, oneTransaction},
      {"a removal that finds the attribute", [&] { return store->remove(Kind::plain, "present"); },
       true, oneTransaction},
      {"a removal that finds nothing", [&] { return store->remove(Kind::plain, "absent"); }, false,
       oneTransaction},
      {"a read", [&] { return !store->get(Kind::plain, "p", found).empty(); }, true, oneRead},
      {"a read of a secret", [&] { return store->get(Kind::secret, "sealed", found) == "v"; }, true,
       oneTransaction},
      {"a compare-and-set of a secret that finds another value",
       [&] { return store->compareAndSet(Kind::secret, "sealed", std::string("w"), "x"); }, false,
       oneTransaction},
      {"a compare-and-set of a secret that holds",
       [&] { return store->compareAndSet(Kind::secret, "sealed", std::string("v"), "x"); },
       true,
       {"kv/txn", "kv/txn"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    bool answer = !entry.answer;
    EXPECT_EQ(requestsOf([&] { answer = entry.call(); }), entry.requests);
    EXPECT_EQ(answer, entry.answer);
  }
  direct("trips")->get(Kind::plain, "present", found);
  EXPECT_FALSE(found) << "the removal did not land";
}

TEST_F(EtcdSlowMemberTest, FailedCompareAndSetOfASecretLeavesAnEmptyStoreTiedToNoKey) {
  std::filesystem::remove(keyFile);
  const auto store = throughFront("untied");
  EXPECT_FALSE(store->compareAndSet(Kind::secret, "s", std::string("expected"), "v"));
  EXPECT_FALSE(std::filesystem::exists(keyFile)) << "a key file was made";
  EXPECT_EQ(cluster.etcdctl("get untied/key-check"), "") << "a key was recorded";
  // A machine with a key of its own may still be the first to store a secret.
  const vimo_test::ScopedVariable otherKey("VIMO_KEY_FILE", cluster.folder() + "/other.key");
  direct("untied")->set(Kind::secret, "s", "sealed with the other key");
  bool found = false;
  EXPECT_EQ(direct("untied")->get(Kind::secret, "s", found), "sealed with the other key");
}

}  // namespace
