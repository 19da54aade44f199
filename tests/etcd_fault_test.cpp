// The etcd store while members fail: the leader killed under writes from several threads, a
// member killed and restarted, the majority lost and back, a member whose answers come in another
// shape. Every acknowledged write must stay, and none is made twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "persist/etcd_store.h"
#include "support/etcd_cluster.h"
#include "support/scripted_member.h"

namespace {

using persist::Kind;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class EtcdFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.useEnvironment(cluster.folder() + "/secret.key"); }

  std::shared_ptr<persist::Store> store(const std::vector<int>& members = {0, 1, 2}) const {
    return persist::storeFromSetting(cluster.setting("faults", members));
  }

  // Every acknowledged write reads back with its value.
  void expectAllPresent(persist::Store& store) const {
    const std::lock_guard<std::mutex> guard(mutex);
    for (const auto& [path, value] : acknowledged) {
      bool found = false;
      EXPECT_EQ(store.get(Kind::plain, path, found), value) << path;
      EXPECT_TRUE(found) << path;
    }
  }

  // Writers that each set their own paths, one after another, until stopped; a write that
  // raised is not acknowledged, and is counted.
  class Writers {
   public:
    Writers(EtcdFaultTest& test, persist::Store& store, int count) {
      for (int writer = 0; writer < count; ++writer) {
        threads_.emplace_back([this, &test, &store, writer] {
          for (int round = 0; !stop_; ++round) {
            const std::string path = "w" + std::to_string(writer) + "/" + std::to_string(round);
            const std::string value = "value " + std::to_string(round);
            try {
              store.set(round % 2 == 0 ? Kind::plain : Kind::secret, path, value);
              if (round % 2 == 0) {
                const std::lock_guard<std::mutex> guard(test.mutex);
                test.acknowledged[path] = value;
              }
              ++written_;
            } catch (const persist::StoreError& error) {
              ADD_FAILURE() << error.what();
              ++failed_;
            }
          }
        });
      }
    }
    ~Writers() { stop(); }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    void stop() {
      stop_ = true;
      for (std::thread& thread : threads_) {
        if (thread.joinable()) {
          thread.join();
        }
      }
    }

    int written() const { return written_; }
    int failed() const { return failed_; }

   private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::atomic<int> failed_{0};
  };

  // Waits until the writers have acknowledged `more` writes beyond those they had; bounded.
  static void waitForWrites(const Writers& writers, int more) {
    const int target = writers.written() + more;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (writers.written() < target && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(writers.written(), target) << "the writes did not go on";
  }

  // Logins that outlast the test: under load, killing members can take longer than the default
  // two seconds of the test cluster, and a login needs a majority, which some tests take away.
  vimo_test::EtcdCluster cluster{std::vector<std::string>{"--auth-token-ttl=300"}};
  mutable std::mutex mutex;
  std::map<std::string, std::string> acknowledged;
};

TEST_F(EtcdFaultTest, LeaderKilledUnderWritesLosesNoAcknowledgedWrite) {
  // A slow machine may take longer than the default deadline to elect a leader; the writes must
  // get through once it has one. The next test holds the default deadline.
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "15000");
  const auto shared = store();
  Writers writers(*this, *shared, 4);
  waitForWrites(writers, 50);
  cluster.kill(cluster.leader());
  waitForWrites(writers, 100);  // after the election, through the two members left
  writers.stop();
  EXPECT_EQ(writers.failed(), 0) << "a write failed although a majority was up";
  expectAllPresent(*shared);
}

TEST_F(EtcdFaultTest, MemberKilledAndRestartedServesEveryWrite) {
  const int member = 1;
  const auto shared = store({member, 0, 2});  // starts with the member that will fail
  Writers writers(*this, *shared, 2);
  waitForWrites(writers, 20);
  cluster.kill(member);
  waitForWrites(writers, 50);
  cluster.restart(member);
  waitForWrites(writers, 20);
  writers.stop();
  EXPECT_EQ(writers.failed(), 0);
  // The restarted member alone has caught up: its reads are linearizable.
  expectAllPresent(*store({member}));
}

TEST_F(EtcdFaultTest, WithoutAMajorityWritesFailWithinTheDeadlineAndComeBack) {
  std::optional<vimo_test::ScopedVariable> timeout;
  timeout.emplace("VIMO_ETCD_TIMEOUT_MS", "1500");
  const auto shared = store();
  shared->set(Kind::plain, "before", "kept");
  shared->set(Kind::secret, "secret", "kept too");
  acknowledged["before"] = "kept";
  const int leader = cluster.leader();
  const int survivor = (leader + 1) % vimo_test::EtcdCluster::size;
  for (int member = 0; member < vimo_test::EtcdCluster::size; ++member) {
    if (member != survivor) {
      cluster.kill(member);
    }
  }
  for (const bool write : {true, false}) {
    const auto start = Clock::now();
    try {
      bool found = false;
      if (write) {
        shared->set(Kind::plain, "during", "lost");
      } else {
        shared->get(Kind::plain, "before", found);
      }
      ADD_FAILURE() << "the store served without a majority";
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr("within 1500 ms"));
      // The survivor took the write and could not commit it: only a read is known to have failed.
      EXPECT_EQ(dynamic_cast<const persist::OutcomeUnknown*>(&error) != nullptr, write)
          << error.what();
    }
    const auto took = Clock::now() - start;
    // At the deadline, and well before a second one would have passed.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
  }
  for (int member = 0; member < vimo_test::EtcdCluster::size; ++member) {
    if (member != survivor) {
      cluster.restart(member);
    }
  }
  timeout.emplace("VIMO_ETCD_TIMEOUT_MS", "10000");  // while the restarted ones catch up
  const auto after = store();
  after->set(Kind::plain, "after", "written");
  acknowledged["after"] = "written";
  expectAllPresent(*after);
  bool found = false;
  EXPECT_EQ(after->get(Kind::secret, "secret", found), "kept too");
}

// Runs `call`, which must raise OutcomeUnknown if `unknown`, else a StoreError of another kind.
template <typename Call>
void expectFailure(const char* name, bool unknown, const Call& call) {
  try {
    call();
    ADD_FAILURE() << name << ": no error";
  } catch (const persist::StoreError& error) {
    EXPECT_EQ(dynamic_cast<const persist::OutcomeUnknown*>(&error) != nullptr, unknown)
        << name << ": " << error.what();
  }
}

TEST_F(EtcdFaultTest, WriteSentToPausedMembersHasAnUnknownOutcomeAndOneNeverSentHasNot) {
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "600");
  // Stores that logged in and hold a connection to a member before every member stops: their
  // requests go out on it, and the kernel takes them in for the stopped member.
  std::vector<std::shared_ptr<persist::Store>> connected;
  for (int store = 0; store < 4; ++store) {
    connected.push_back(this->store());
    // The login may outlast the short deadline on a loaded machine (under a sanitizer): tried
    // again, as the cluster is whole here.
    for (int attempt = 1;; ++attempt) {
      try {
        connected.back()->set(Kind::plain, "p", "before");
        break;
      } catch (const persist::StoreError&) {
        if (attempt == 5) {
          throw;
        }
      }
    }
  }
  for (int member = 0; member < vimo_test::EtcdCluster::size; ++member) {
    cluster.pause(member);
  }
  bool found = false;
  expectFailure("a set", true, [&] { connected[0]->set(Kind::plain, "p", "during"); });
  expectFailure("a compare-and-set", true,
                [&] { connected[1]->compareAndSet(Kind::plain, "p", "before", "during"); });
  // A removal learns whether the attribute was there from the answer of its own write.
  expectFailure("a removal", true, [&] { connected[2]->remove(Kind::plain, "p"); });
  expectFailure("a read", false, [&] { connected[3]->get(Kind::plain, "p", found); });
  // Without a login, a new store's write goes straight to the members, whose TLS handshakes never
  // end: nothing went out.
  const vimo_test::ScopedVariable user("VIMO_ETCD_USER");
  const vimo_test::ScopedVariable password("VIMO_ETCD_PASSWORD_FILE");
  expectFailure("a set that never got a connection", false,
                [&] { store()->set(Kind::plain, "p", "never"); });
  for (int member = 0; member < vimo_test::EtcdCluster::size; ++member) {
    cluster.kill(member);
  }
  expectFailure("a set to members that are down", false,
                [&] { store()->set(Kind::plain, "p", "never"); });
  expectFailure("a removal to members that are down", false,
                [&] { store()->remove(Kind::plain, "p"); });
}

TEST_F(EtcdFaultTest, FeedReaderGoesOnWhenItsMemberDies) {
  const int member = 1;
  const auto reader = store({member, 0, 2});
  const std::uint64_t start = reader->feedEnd();
  std::thread killer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // while the reader waits
    cluster.kill(member);
    store({0, 2})->set(Kind::plain, "after the kill", "seen");
  });
  const auto changes = reader->changesAfter(start, 10, std::chrono::milliseconds(5000));
  killer.join();
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].path, "after the kill");
  EXPECT_EQ(changes[0].value, "seen");
}

}  // namespace

namespace {

using nlohmann::json;

// A member whose answers to `method` come in another shape: a front before member 0 that hands
// every request on to it, so that the member acts on it, and alters those answers.
TEST_F(EtcdFaultTest, MemberWhoseAnswersHaveAnotherShapeIsPassedOverAndAWriteLandsOnce) {
  const vimo_test::MemberCertificate certificate =
      vimo_test::makeMemberCertificate(cluster.folder(), "ca", "front");
  const std::shared_ptr<persist::Store> healthy = store({1, 2});
  healthy->set(Kind::plain, "stored", "the value");
  const struct {
    const char* name;
    const char* method;
    std::function<void(json&)> alter;
    bool writes;
  } cases[] = {
      {"a number for a value", "kv/range",
       [](json& answer) {
         if (answer.contains("kvs")) {
           answer["kvs"][0]["value"] = 5;
         }
       },
       false},
      {"a write's decision as a string", "kv/txn",
       [](json& answer) { answer["responses"][0]["response_txn"]["succeeded"] = "true"; }, true},
      {"a write's landing as a string", "kv/txn",
       [](json& answer) { answer["succeeded"] = answer["succeeded"].dump(); }, true},
  };
  int round = 0;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::atomic<int> altered{0};
    const vimo_test::ScriptedMember front(
        [&](const vimo_test::Request& request) {
          vimo_test::Reply reply = vimo_test::forward(cluster.clientEndpoint(0), request,
                                                      cluster.folder() + "/client.crt");
          json answer = json::parse(reply.body, nullptr, false);
          if (request.method == entry.method && reply.status == 200 &&
              vimo_test::writes(request.body) == entry.writes) {
            entry.alter(answer);
            reply.body = answer.dump();
            ++altered;
          }
          return reply;
        },
        &certificate);
    const std::string setting = "etcd://" + front.endpoint() + "," + cluster.clientEndpoint(1) +
                                "," + cluster.clientEndpoint(2) + "/faults";
    const std::shared_ptr<persist::Store> shared = persist::storeFromSetting(setting);
    const std::string path = "written" + std::to_string(++round);
    const std::uint64_t before = healthy->feedEnd();
    try {
      bool found = false;
      if (entry.writes) {
        shared->set(Kind::plain, path, "v");
        EXPECT_EQ(healthy->get(Kind::plain, path, found), "v");
      } else {
        EXPECT_EQ(shared->get(Kind::plain, "stored", found), "the value");
      }
    } catch (const persist::StoreError& error) {
      ADD_FAILURE() << error.what();
    }
    // A write landed through the front, and its resend found its marker: one revision.
    EXPECT_EQ(healthy->feedEnd(), before + (entry.writes ? 1 : 0));
    EXPECT_GE(altered, 1);
  }
}

}  // namespace
