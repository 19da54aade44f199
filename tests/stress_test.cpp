// Many threads mixing attribute access and disconnects: one registration at a time, nothing lost,
// no deadlock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "persist/store.h"
#include "support/recorded.h"
#include "vimo/vimo.h"

namespace {

// Ends the process if the scope is not left within `limit`: a deadlock must not hang the suite.
class Watchdog {
 public:
  // The thread sleeps on done_ until the destructor sets finished_ or the limit passes. The
  // predicate handles spurious wake-ups, and also a scope that was left before the thread began to
  // wait.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "watchdog: no progress within %lld s, a deadlock?\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // The flag changes under the mutex, so the watching thread cannot miss it between its check
      // and its sleep. The join has to follow, because destroying a joinable std::thread ends the
      // process.
      const std::lock_guard<std::mutex> guard(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  // Stays the last member: members are initialised in order of declaration, and the thread uses
  // the three above as soon as it starts.
  std::thread thread_;
};

// A store that checks that registrations and unregistrations strictly alternate.
class AlternationStore final : public persist::Store {
 public:
  void registerClient(const std::string&) override {
    // exchange stores the new state and returns the old one in a single step, so of two
    // overlapping registrations the second sees true and counts as a violation. unregisterClient
    // does the reverse.
    if (registered_.exchange(true)) {
      ++violations;
    }
    ++registrations;
  }
  void unregisterClient() override {
    if (!registered_.exchange(false)) {
      ++violations;
    }
  }
  // The path itself is the answer, so a caller can tell when it was given the answer to another
  // thread's call.
  std::string get(persist::Kind, const std::string& path, bool&) override { return path; }
  bool set(persist::Kind, const std::string&, const std::string&) override { return true; }

  std::atomic<int> violations{0};
  std::atomic<int> registrations{0};

 private:
  std::atomic<bool> registered_{false};
};

TEST(Stress, ThreadsMixingAccessAndDisconnectKeepOneRegistrationAtATime) {
  constexpr int threads = 16;
  constexpr int operations = 4000;
  vimo_test::Recorded recorded;
  trace::setLevel(0);
  auto store = std::make_shared<AlternationStore>();
  const auto previous = persist::useStore(store);
  std::atomic<long> completed{0};
  std::atomic<long> wrongAnswers{0};
  std::mutex errorsMutex;
  std::vector<std::string> errors;  // every error is a failure, a disconnect overtaking a call too
  {
    const Watchdog watchdog(std::chrono::seconds(60));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Seeded with the thread's number, so a thread draws the same operations in each run of a
        // build and just the interleaving changes.
        std::mt19937 random(static_cast<unsigned>(t));
        std::uniform_int_distribution<int> pick(0, 99);
        // The longest path, "t15:/3999", takes 10 bytes with its terminator.
        char buffer[32];
        for (int i = 0; i < operations; ++i) {
          const std::string path = "t" + std::to_string(t) + ":/" + std::to_string(i);
          try {
            // Of the values 0 to 99, 2 disconnect, 28 read, 20 read a secret, 20 write, 15 write a
            // secret, 10 read into the buffer and 5 write through the C-string call.
            const int choice = pick(random);
            if (choice < 2) {
              vimo::disconnect();
            } else if (choice < 30) {
              wrongAnswers += vimo::read(path) != path;
            } else if (choice < 50) {
              wrongAnswers += vimo::readSecret(path) != path;
            } else if (choice < 70) {
              vimo::write(path, "v");
            } else if (choice < 85) {
              vimo::writeSecret(path, "v");
            } else if (choice < 95) {
              read(path.c_str(), buffer, sizeof buffer);
              wrongAnswers += path != buffer;
            } else {
              write(path.c_str(), "v");
            }
            // Reached only if the call did not throw, so completed operations and errors together
            // make 16 * 4000 = 64000.
            ++completed;
          } catch (const std::exception& error) {
            const std::lock_guard<std::mutex> guard(errorsMutex);
            errors.emplace_back(error.what());
          }
        }
      });
    }
    for (auto& worker : workers) {
      worker.join();
    }
  }
  // Closes the last session while the counting store is still in use; the earlier store is put
  // back after that.
  vimo::disconnect();
  persist::useStore(previous);
  EXPECT_EQ(store->violations.load(), 0);
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_EQ(errors.size(), 0u) << "the first: " << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(completed, long{threads} * operations);
  std::printf("completed %ld, registrations %d\n", completed.load(), store->registrations.load());
}

// Both hooks call vimo::disconnect() from inside a library call on the same thread. If that
// blocked, the watchdog would end the process; the counts at the end show that the session was
// still opened once and closed once.
TEST(Stress, CallbackIntoTheLibraryWhileTheSessionLockIsHeldDoesNotBlock) {
  vimo_test::Recorded recorded;
  const Watchdog watchdog(std::chrono::seconds(20));
  recorded.store->beforeCall = [](const std::string& call) {
    if (call == "register vimo") {
      vimo::disconnect();  // the same thread holds the session lock here
    }
  };
  bool nested = false;
  recorded.trace->beforeCall = [&nested](const std::string& call) {
    // The text must equal the library's trace message exactly, or the hook does not act and
    // EXPECT_TRUE(nested) fails. The flag is set before the call, so a repeat of the message
    // cannot recurse.
    if (!nested && call == "log VIMO chkSession: initialize persist session for vimo") {
      nested = true;
      vimo::disconnect();  // nested in the opening of the session, with the session lock held
    }
  };
  vimo::read("a:/x");
  vimo::disconnect();
  EXPECT_TRUE(nested);
  EXPECT_EQ(recorded.journal->count("register vimo"), 1);
  EXPECT_EQ(recorded.journal->count("unregister"), 1);
}

}  // namespace
