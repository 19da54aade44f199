// The store session: opening on first access, closing on disconnect, tracing, failures, threads.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/background_work.h"
#include "support/recorded.h"
#include "vimo/vimo.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using vimo_test::Recorded;

// These tests pin down the order in which the vimo functions reach the store and the trace, by
// comparing the journal's texts with exact lists. The first access opens the session and
// disconnect closes it, so a test that needs a fresh opening disconnects first. The beforeCall
// hooks get a call's text and run inside that call: one that throws makes the call fail, one that
// starts another thread shows whether the session lock is held at that moment. The two helpers
// below turn a blocked thread into a failed expectation instead of a hung run.
constexpr const char* openRecord = "log VIMO chkSession: initialize persist session for vimo";
constexpr const char* disconnectRecord = "log VIMO vimo::disconnect: Disconnect vimo";
constexpr const char* unregisterRecord = "log VIMO vimo::disconnect: UnregisterPersistClient vimo";

using vimo_test::finishes;
using vimo_test::onAnotherThread;

class SessionTest : public ::testing::Test {
 protected:
  Recorded recorded;
  // Declared after `recorded`, since members are initialized in order and this one refers into it.
  vimo_test::Journal& journal = *recorded.journal;
};

TEST_F(SessionTest, FirstAccessTracesThenRegistersOnceAndLaterAccessesOnlyReachTheStore) {
  vimo::read("a:/x");
  vimo::write("a:/x", "1");
  EXPECT_THAT(journal.texts(), ElementsAre("msg initialize persist session for vimo", openRecord,
                                           "register vimo", "get a:/x", "set a:/x=1"));
}

TEST_F(SessionTest, TraceRecordsCarryLevelOneAndThisLibrarysSourceFile) {
  vimo::read("a:/x");
  vimo::disconnect();
  // Counted so that the loop cannot pass by finding no record: one comes from the opening and two
  // from the disconnect.
  int records = 0;
  for (const auto& call : journal.calls()) {
    // rfind from position 0 is a prefix test; it skips the "msg" and store entries.
    if (call.text.rfind("log ", 0) == 0) {
      ++records;
      EXPECT_EQ(call.level, 1) << call.text;
      EXPECT_THAT(call.file, EndsWith("vimo.cpp")) << call.text;
      EXPECT_GT(call.line, 0) << call.text;
    }
  }
  EXPECT_EQ(records, 3);
}

TEST_F(SessionTest, EveryAttributeFunctionOpensTheSessionAsFirstAccess) {
  // Each row pairs the store call expected last with the access that causes it. The last two rows
  // call the unqualified read and write and expect the same store calls as vimo::read and
  // vimo::write.
  const std::vector<std::pair<const char*, std::function<void()>>> accesses = {
      {"get a:/x", [] { vimo::read("a:/x"); }},
      {"get-secret a:/x", [] { vimo::readSecret("a:/x"); }},
      {"set a:/x=v", [] { vimo::write("a:/x", "v"); }},
      {"set-secret a:/x=v", [] { vimo::writeSecret("a:/x", "v"); }},
      {"get a:/x",
       [] {
         char buffer[4];
         read("a:/x", buffer, 4);
       }},
      {"set a:/x=v", [] { write("a:/x", "v"); }},
  };
  for (const auto& [storeCall, access] : accesses) {
    journal.clear();
    access();
    EXPECT_THAT(journal.texts(), ElementsAre("msg initialize persist session for vimo", openRecord,
                                             "register vimo", storeCall));
    // Closes the session so that the next row's access is a first one again.
    vimo::disconnect();
  }
}

TEST_F(SessionTest, WithTracingOffNoMessageIsMadeAndTheSessionStillOpensAndCloses) {
  trace::setLevel(0);
  vimo::read("a:/x");
  vimo::disconnect();
  vimo::disconnect();
  // Two disconnects give a single "unregister", as the second finds no session.
  EXPECT_THAT(journal.texts(), ElementsAre("register vimo", "get a:/x", "unregister"));
}

TEST_F(SessionTest, DisconnectWithoutSessionOnlyTracesItsFirstRecord) {
  vimo::disconnect();
  EXPECT_THAT(journal.texts(), ElementsAre("msg Disconnect vimo", disconnectRecord));
}

TEST_F(SessionTest, DisconnectUnregistersOnceAndTheNextAccessRegistersAgain) {
  vimo::read("a:/x");
  journal.clear();
  vimo::disconnect();
  vimo::disconnect();
  vimo::read("a:/y");
  EXPECT_THAT(journal.texts(), ElementsAre("msg Disconnect vimo", disconnectRecord,
                                           "msg UnregisterPersistClient vimo", unregisterRecord,
                                           "unregister", "msg Disconnect vimo", disconnectRecord,
                                           "msg initialize persist session for vimo", openRecord,
                                           "register vimo", "get a:/y"));
}

TEST_F(SessionTest, FailedRegistrationPassesItsErrorAndTheNextAccessTriesAgain) {
  const std::runtime_error refusal("store refuses");
  recorded.store->beforeCall = [&](const std::string& call) {
    if (call == "register vimo") {
      throw refusal;
    }
  };
  // Caught by hand rather than with EXPECT_THROW, to compare the message too.
  try {
    vimo::read("a:/x");
    FAIL() << "the registration error did not arrive";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "store refuses");
  }
  EXPECT_FALSE(persist::clientRegistered());
  // The read must stop at the failed registration and not go on to the store.
  EXPECT_EQ(journal.count("get a:/x"), 0);

  recorded.store->beforeCall = nullptr;
  journal.clear();
  vimo::read("a:/x");
  EXPECT_THAT(journal.texts(), ElementsAre("msg initialize persist session for vimo", openRecord,
                                           "register vimo", "get a:/x"));
}

TEST_F(SessionTest, FailedUnregistrationLeavesTheSessionOpenAndALaterDisconnectTriesAgain) {
  vimo::read("a:/x");
  recorded.store->beforeCall = [](const std::string& call) {
    if (call == "unregister") {
      throw std::runtime_error("busy");
    }
  };
  EXPECT_THROW(vimo::disconnect(), std::runtime_error);
  EXPECT_TRUE(persist::clientRegistered());

  recorded.store->beforeCall = nullptr;
  journal.clear();
  vimo::read("a:/x");  // still open: no registration
  vimo::disconnect();
  EXPECT_THAT(journal.texts(),
              ElementsAre("get a:/x", "msg Disconnect vimo", disconnectRecord,
                          "msg UnregisterPersistClient vimo", unregisterRecord, "unregister"));
}

TEST_F(SessionTest, AStoreCallThatWaitsForAnotherThreadsAccessOrDisconnectCompletes) {
  // The path "a:/waiting" marks the calls the hook reacts to. The other thread's calls pass
  // through the same hook, and "b:/other" keeps them from starting threads of their own.
  const std::vector<std::pair<const char*, std::function<void()>>> waitingCalls = {
      {"read", [] { vimo::read("a:/waiting"); }},
      {"readSecret", [] { vimo::readSecret("a:/waiting"); }},
      {"write", [] { vimo::write("a:/waiting", "v"); }},
      {"writeSecret", [] { vimo::writeSecret("a:/waiting", "v"); }},
      {"flat read",
       [] {
         char buffer[4];
         read("a:/waiting", buffer, 4);
       }},
      {"flat write", [] { write("a:/waiting", "v"); }},
  };
  const std::vector<std::pair<const char*, std::function<void()>>> otherCalls = {
      {"read", [] { vimo::read("b:/other"); }},
      {"write", [] { vimo::write("b:/other", "v"); }},
      {"disconnect", [] { vimo::disconnect(); }},
  };
  for (const auto& [waitingName, waitingCall] : waitingCalls) {
    for (const auto& [otherName, otherCall] : otherCalls) {
      // Opens the session again after a disconnect in the round before, so that the waiting call
      // goes to the store without registering.
      vimo::read("a:/open");
      bool finished = false;
      // The init-capture is needed because C++17 lambdas cannot capture a structured binding by
      // name.
      recorded.store->beforeCall = [&, &otherCall = otherCall](const std::string& call) {
        if (call.find("a:/waiting") != std::string::npos) {
          // If the store call were made under the session lock, the other thread would block until
          // the limit and `finished` would stay false.
          finished = finishes(onAnotherThread(otherCall), std::chrono::seconds(5));
        }
      };
      waitingCall();
      recorded.store->beforeCall = nullptr;
      EXPECT_TRUE(finished) << otherName << " waited for the store call of " << waitingName;
    }
  }
}

TEST_F(SessionTest, EveryErrorPathLeavesTheLockFreeForOtherThreads) {
  const struct {
    const char* failingCall;  // the store or trace call that raises
    // Needed for "enabled 1", which disconnect causes once for each record: with 2, the first
    // passes and the second raises.
    int occurrence;           // which call of that text, counted from 1
    bool sessionOpen;
    std::function<void()> call;
  } cases[] = {
      {"enabled 1", 1, false, [] { vimo::read("a:/x"); }},
      {"msg initialize persist session for vimo", 1, false, [] { vimo::read("a:/x"); }},
      {openRecord, 1, false, [] { vimo::read("a:/x"); }},
      {"register vimo", 1, false, [] { vimo::read("a:/x"); }},
      {"enabled 1", 2, true, [] { vimo::disconnect(); }},  // the second record's, under the lock
      {"msg UnregisterPersistClient vimo", 1, true, [] { vimo::disconnect(); }},
      {unregisterRecord, 1, true, [] { vimo::disconnect(); }},
      {"unregister", 1, true, [] { vimo::disconnect(); }},
  };
  for (const auto& c : cases) {
    // Opened before the hooks are set, so these calls are not counted in `seen`.
    if (c.sessionOpen) {
      vimo::read("a:/open");
    }
    int seen = 0;
    const auto failing = [&](const std::string& call) {
      // The && counts only calls with the matching text, and once `seen` has passed the occurrence
      // nothing raises again.
      if (call == c.failingCall && ++seen == c.occurrence) {
        throw std::runtime_error("refused");
      }
    };
    // Both hooks are copies of one lambda but share `seen`, which it captures by reference.
    recorded.store->beforeCall = failing;
    recorded.trace->beforeCall = failing;
    EXPECT_THROW(c.call(), std::runtime_error) << c.failingCall;
    recorded.store->beforeCall = nullptr;
    recorded.trace->beforeCall = nullptr;
    EXPECT_TRUE(finishes(onAnotherThread([] {
                           vimo::read("b:/x");
                           vimo::disconnect();
                         }),
                         std::chrono::seconds(5)))
        << "the lock stayed held after " << c.failingCall << " raised";
  }
}

TEST_F(SessionTest, TheFirstDisconnectRecordIsWrittenOutsideTheLockAndTheSecondInside) {
  // While this thread sits inside the first record, another opens and closes the session.
  bool otherFinished = false;
  std::atomic<bool> inside{false};
  recorded.trace->beforeCall = [&](const std::string& call) {
    // The other thread's disconnect writes the same record and enters this hook too; exchange lets
    // only the first caller start a thread, and being atomic it holds across both.
    if (call == disconnectRecord && !inside.exchange(true)) {
      otherFinished = finishes(onAnotherThread([] {
                                 vimo::read("b:/x");
                                 vimo::disconnect();
                               }),
                               std::chrono::seconds(5));
    }
  };
  vimo::disconnect();
  EXPECT_TRUE(otherFinished) << "the first record of disconnect was written under the lock";

  // While this thread sits inside the second record, another's first access waits for the lock
  // and then registers anew.
  vimo::read("a:/x");
  journal.clear();
  // Without this reset the second hook would never start its thread, and `other` would hold no
  // state to wait for.
  inside = false;
  std::shared_future<void> other;
  bool finishedEarly = false;
  recorded.trace->beforeCall = [&](const std::string& call) {
    if (call == unregisterRecord && !inside.exchange(true)) {
      other = onAnotherThread([] { vimo::read("b:/y"); });
      // Short, because this wait is expected to run out: the other thread can go on only after
      // disconnect lets go of the lock.
      finishedEarly = finishes(other, std::chrono::milliseconds(100));
    }
  };
  vimo::disconnect();
  // Waits for the thread's end before the journal is compared, as its entries come last.
  ASSERT_TRUE(finishes(other, std::chrono::seconds(5)));
  EXPECT_FALSE(finishedEarly) << "the second record of disconnect was written outside the lock";
  EXPECT_THAT(journal.texts(), ElementsAre("msg Disconnect vimo", disconnectRecord,
                                           "msg UnregisterPersistClient vimo", unregisterRecord,
                                           "unregister", "msg initialize persist session for vimo",
                                           openRecord, "register vimo", "get b:/y"));
}

TEST_F(SessionTest, ConcurrentFirstAccessesRegisterOncePerRound) {
  constexpr int threads = 16;
  constexpr int rounds = 50;
  trace::setLevel(0);
  for (int round = 0; round < rounds; ++round) {
    journal.clear();
    // Workers report in `ready` and spin until `go`, so all 16 are running before any makes its
    // first access.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // `t` is captured by value, as the loop changes it while the workers run.
      workers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) {
          std::this_thread::yield();
        }
        if (t % 2 == 0) {
          vimo::read("a:/x");
        } else {
          vimo::writeSecret("a:/x", "s");
        }
      });
    }
    while (ready.load() < threads) {
      std::this_thread::yield();
    }
    go.store(true);
    for (auto& worker : workers) {
      worker.join();
    }
    // Checked after the joins, so an early return from ASSERT leaves no joinable thread to be
    // destroyed.
    ASSERT_EQ(journal.count("register vimo"), 1) << "round " << round;
    // Eight even workers read and eight odd ones write, so the two counts add up to 16 and no
    // access was lost.
    ASSERT_EQ(journal.count("get a:/x") + journal.count("set-secret a:/x=s"), threads);
    vimo::disconnect();
  }
}

}  // namespace
