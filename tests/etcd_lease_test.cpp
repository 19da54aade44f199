// The leases of the records of writes, against scripted members: which lease each record goes
// with, and how long and for how many records a lease is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
using vimo_test::Reply;
using Clock = std::chrono::steady_clock;

// The store's settings without TLS or login, as the scripted members speak; a key file of the
// test's own.
class EtcdLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vimo-lease-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    variables.emplace_back(
        std::make_unique<vimo_test::ScopedVariable>("VIMO_KEY_FILE", folder + "/secret.key"));
    for (const char* name : {"VIMO_ETCD_CA", "VIMO_ETCD_CERT", "VIMO_ETCD_KEY", "VIMO_ETCD_USER",
                             "VIMO_ETCD_PASSWORD_FILE", "VIMO_ETCD_TIMEOUT_MS"}) {
      variables.emplace_back(std::make_unique<vimo_test::ScopedVariable>(name));
    }
  }

  void TearDown() override {
    variables.clear();
    std::filesystem::remove_all(folder);
  }

  std::string folder;
  std::vector<std::unique_ptr<vimo_test::ScopedVariable>> variables;
};

// The lease of the record of a write: the record is the last request of the decision.
std::string leaseOf(const std::string& body) {
  const nlohmann::json request = nlohmann::json::parse(body);
  return request["success"][0]["request_txn"]["success"].back()["request_put"]["lease"];
}

// A member that grants leases of `ttl` seconds, numbered from 1, and answers every write as a
// healthy member does; it keeps the lease of each write's record, in order. `refuse` may answer a
// write with a refusal instead.
class LeasingMember {
 public:
  explicit LeasingMember(int ttl,
                         std::function<std::optional<Reply>(const std::string& lease)> refuse = {})
      : member_([this, ttl, refuse](const std::string& method, const std::string& body) {
          const std::lock_guard<std::mutex> guard(mutex_);
          if (method == "lease/grant") {
            return Reply::answer(200, R"({"ID":")" + std::to_string(++granted_) + R"(","TTL":")" +
                                          std::to_string(ttl) + R"("})");
          }
          if (method == "kv/txn" && vimo_test::writes(body)) {
            const std::string lease = leaseOf(body);
            if (refuse) {
              if (const std::optional<Reply> refusal = refuse(lease)) {
                return *refusal;
              }
            }
            leases_.push_back(lease);
          }
          return vimo_test::healthyAnswer(method, body);
        }) {}

  std::string setting() const { return "etcd://" + member_.endpoint() + "/leases"; }

  /// The lease of each write that landed, in order.
  std::vector<std::string> leases() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return leases_;
  }

 private:
  mutable std::mutex mutex_;
  int granted_ = 0;
  std::vector<std::string> leases_;
  vimo_test::ScriptedMember member_;
};

// Asked for 120 s (twice the record's life of 60 s): a lease of 61 s is safe for one second.
TEST_F(EtcdLeaseTest, LeaseIsNeverUsedPastItsSafeLife) {
  const LeasingMember member(61);
  const auto store = persist::storeFromSetting(member.setting());
  store->set(Kind::plain, "a", "v");
  store->set(Kind::plain, "b", "v");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  store->set(Kind::plain, "c", "v");
  EXPECT_EQ(member.leases(), (std::vector<std::string>{"1", "1", "2"}));
}

TEST_F(EtcdLeaseTest, LeaseThatOutlivesNoRecordIsRefused) {
  const LeasingMember member(60);  // no longer than the record's life: never safe
  const vimo_test::ScopedVariable timeout("VIMO_ETCD_TIMEOUT_MS", "300");
  const auto store = persist::storeFromSetting(member.setting());
  try {
    store->set(Kind::plain, "a", "v");
    ADD_FAILURE() << "a write went with a lease that its record would outlive";
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr("granted no lease of the life asked"));
  }
  EXPECT_TRUE(member.leases().empty());
}

TEST_F(EtcdLeaseTest, LostLeaseIsGrantedAgain) {
  const LeasingMember member(120, [](const std::string& lease) -> std::optional<Reply> {
    if (lease == "1") {
      return Reply::answer(404, R"({"code":5,"message":"etcdserver: requested lease not found"})");
    }
    return std::nullopt;
  });
  const auto store = persist::storeFromSetting(member.setting());
  store->set(Kind::plain, "a", "v");
  store->set(Kind::plain, "b", "v");
  EXPECT_EQ(member.leases(), (std::vector<std::string>{"2", "2"}));
}

// No lease carries so many records that its expiry holds the cluster up: a busy writer moves on.
TEST_F(EtcdLeaseTest, BusyWritersSpreadTheirRecordsOverLeases) {
  constexpr std::size_t mostPerLease = 256;
  const LeasingMember member(120);
  const auto store = persist::storeFromSetting(member.setting());
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&store, writer] {
      for (int write = 0; write < 200; ++write) {
        store->set(Kind::plain, "w" + std::to_string(writer), std::to_string(write));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  std::map<std::string, std::size_t> records;
  for (const std::string& lease : member.leases()) {
    ++records[lease];
  }
  EXPECT_GE(records.size(), 800 / mostPerLease);
  for (const auto& [lease, count] : records) {
    // A few more than the most while the next lease is granted, never a pile.
    EXPECT_LE(count, mostPerLease + 32) << "lease " << lease;
  }
}

}  // namespace
