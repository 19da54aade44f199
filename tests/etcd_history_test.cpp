// Histories of concurrent clients of the etcd store, threads and a process of its own, while the
// cluster fails from outside: requests held on the way to a member and delivered after their
// client gave up, a member's answers dropped, a member paused with requests in hand, the leader
// killed. Every history must be linearizable: no write lands twice, or after its call returned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "persist/etcd_store.h"
#include "support/child_process.h"
#include "support/etcd_cluster.h"
#include "support/fault_proxy.h"
#include "support/linearizability.h"
#include "support/register_workload.h"

namespace {

using vimo_test::FaultProxy;

constexpr int threads = 3;
// Longer than an attempt of a call (a third of its deadline): the call goes on to another member
// meanwhile, and what was held reaches the member after that.
constexpr auto faultTime = std::chrono::milliseconds(2000);

class EtcdHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { cluster.useEnvironment(cluster.folder() + "/secret.key"); }

  // The members, member 0 behind the proxy, the `first`th first: clients that start elsewhere
  // write while those on the proxy wait.
  std::string setting(int first) const {
    const std::string members[] = {proxy.endpoint(), cluster.clientEndpoint(1),
                                   cluster.clientEndpoint(2)};
    std::string endpoints;
    for (int member = 0; member < vimo_test::EtcdCluster::size; ++member) {
      endpoints += (member == 0 ? "" : ",") + members[(first + member) % 3];
    }
    return "etcd://" + endpoints + "/history";
  }

  vimo_test::EtcdCluster cluster{std::vector<std::string>{"--auth-token-ttl=300"}};
  FaultProxy proxy{cluster.clientEndpoint(0)};
  // A request's attempt lasts a third of it: a held request outlasts its attempt, and the call
  // goes on to another member while the first may still get it.
  vimo_test::ScopedVariable timeout{"VIMO_ETCD_TIMEOUT_MS", "3000"};
};

TEST_F(EtcdHistoryTest,
       HistoriesUnderHeldRequestsDroppedAnswersPausesAndLeaderKillsAreLinearizable) {
  vimo_test::History history;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int client = 0; client < threads; ++client) {
    clients.emplace_back([&, client] {
      std::shared_ptr<persist::Store> store;
      std::mt19937 random(static_cast<unsigned>(client) + 1);
      for (int round = 0; !stop; ++round) {
        // A store of its own now and then, which starts on the member behind the proxy again.
        if (round % vimo_test::callsPerStore == 0) {
          store = persist::storeFromSetting(setting(client));
        }
        bool recorded = false;
        const vimo_test::Operation operation =
            vimo_test::performCall(*store, client, round, random, recorded);
        if (recorded) {
          history.add(operation);
        }
      }
    });
  }
  vimo_test::ChildOptions options;
  options.environment = cluster.environment(cluster.folder() + "/secret.key");
  options.environment.push_back("VIMO_STORE=" + setting(0));
  options.environment.push_back("VIMO_ETCD_TIMEOUT_MS=3000");
  vimo_test::Child process({HISTORY_CLIENT_FILE, std::to_string(threads), "7000", "99"}, options);

  // The faults, on this thread: a member is restarted on the thread that started the cluster.
  const auto during = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
  during(std::chrono::milliseconds(300));
  proxy.setMode(FaultProxy::Mode::holdRequests);
  during(faultTime);
  proxy.setMode(FaultProxy::Mode::pass);
  during(std::chrono::milliseconds(300));
  proxy.setMode(FaultProxy::Mode::swallowAnswers);
  during(faultTime);
  proxy.setMode(FaultProxy::Mode::pass);
  during(std::chrono::milliseconds(300));
  cluster.pause(0);
  during(faultTime);
  cluster.resume(0);
  during(std::chrono::milliseconds(300));
  const int leader = cluster.leader();
  cluster.kill(leader);
  during(std::chrono::milliseconds(1000));
  cluster.restart(leader);
  during(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& client : clients) {
    client.join();
  }
  std::vector<vimo_test::Operation> operations = history.operations();
  std::string line;
  while (process.readLine(line)) {
    operations.push_back(vimo_test::fromLine(line));
  }
  EXPECT_EQ(vimo_test::exitCode(process.wait()), 0);

  std::size_t unknown = 0;
  std::size_t byProcess = 0;
  for (const vimo_test::Operation& operation : operations) {
    unknown += operation.known ? 0 : 1;
    byProcess += operation.client == threads ? 1 : 0;
  }
  EXPECT_GT(operations.size(), 100U) << "the clients made too few calls";
  EXPECT_GT(byProcess, 20U) << "the process made too few calls";
  EXPECT_GT(proxy.swallowed(), 0) << "no answer was dropped";
  const std::string fault = vimo_test::linearizabilityFault(operations);
  EXPECT_EQ(fault, "") << operations.size() << " calls, " << unknown << " of unknown outcome";
}

}  // namespace
