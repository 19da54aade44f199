// Power losses at random points of a process writing to the durable store, as the power-loss shim
// (shims/power_loss_shim.cpp) sees them: what the last syncs left of the store's folder opens as
// a store that holds every acknowledged write. The same check must find the writes that a disk
// lying about its syncs loses, or it proves nothing.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/churn.h"
#include "support/shadow_image.h"

namespace {

using persist::Kind;
using persist::SqliteLocation;
using persist::SqliteStore;
using persist::StoreError;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using vimo_test::Child;
using vimo_test::churnSecret;
using vimo_test::churnValue;
using vimo_test::ChurnWrite;

constexpr long pathsPerThread = 4;
constexpr long writesPerThread = 100000;  // more than any round lasts: the kill ends it
constexpr const char* shimStarted = "power-loss shim watching ";

// How the store's folder starts.
enum class Start {
  newStore,         // empty: the store makes its folders, its database and its key file
  newStoreFolders,  // the folders of the store and the key there, the store makes its files
  existingStore,    // a store made and closed before the writer, holding a plain value and a secret
};

const char* nameOf(Start start) {
  switch (start) {
    case Start::newStore:
      return "NewStore";
    case Start::newStoreFolders:
      return "NewStoreInItsFolders";
    default:
      return "ExistingStore";
  }
}

void PrintTo(Start start, std::ostream* out) { *out << nameOf(start); }

std::string environment(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

SqliteLocation locationIn(const std::string& folder) {
  return {folder + "/data/attributes.db", folder + "/config/secret.key"};
}

std::string integrity(const std::string& database) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    result = "no answer";
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* target, int, char** values, char**) {
          *static_cast<std::string*>(target) = values[0] != nullptr ? values[0] : "";
          return 1;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// How one power loss is made.
struct Outage {
  Start start = Start::newStore;
  long threads = 8;     // writer threads: the even ones write plain values, the odd ones secrets
  long killAfter = -1;  // acknowledged writes before the kill; -1: no kill
  long cutAfter = 0;    // above 0: the writer's power is cut right after that sync
  std::size_t padding = 0;         // bytes of padding of each value
  long lieFrom = 0;                // above 0: that sync and every later one are lies
  std::vector<std::string> fault;  // the fault shim's settings, to fail a call as well
  bool batches = false;            // each write a batch over all of its thread's paths
};

// One power loss: what the writer acknowledged before it, and what is wrong with the image.
struct PowerLoss {
  std::map<std::string, long> acknowledged;  // t/p: the index of its last acknowledged write
  std::map<long, long> begun;  // thread: the index of the last write it may have begun
  long acknowledgements = 0;
  long faults = 0;  // calls the fault shim failed
  std::vector<std::string> problems;
};

// Checks the image in `image` against what the writer acknowledged.
void checkImage(PowerLoss& loss, const Outage& outage, const std::string& image) {
  const SqliteLocation imaged = locationIn(image);
  struct stat status {};
  if (::stat(imaged.database.c_str(), &status) != 0) {
    if (loss.acknowledgements > 0 || outage.start == Start::existingStore) {
      loss.problems.push_back("the image holds no database file, after " +
                              std::to_string(loss.acknowledgements) + " acknowledged writes");
    }
    return;
  }
  SqliteStore store(imaged);
  // The value at `path`, nullopt if it is missing; a read that fails is a problem of its own and
  // gives "(unreadable)".
  const auto read = [&](Kind kind, const std::string& path) -> std::optional<std::string> {
    try {
      bool found = false;
      std::string value = store.get(kind, path, found);
      return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
    } catch (const StoreError& error) {
      loss.problems.push_back("the image does not give " + path + ": " + error.what());
      return "(unreadable)";
    }
  };
  if (outage.start == Start::existingStore &&
      (read(Kind::plain, "before/plain") != "kept" ||
       read(Kind::secret, "before/secret") != "kept secret")) {
    loss.problems.push_back("the image lost the attributes the store held before the writer");
  }
  for (long t = 0; t < outage.threads; ++t) {
    const auto begun = loss.begun.find(t);
    const long lastBegun = begun != loss.begun.end() ? begun->second : 0;
    std::optional<std::string> batchValue;  // what the thread's first path holds, in batches
    for (long p = 0; p < pathsPerThread; ++p) {
      const std::string name = std::to_string(t) + "/" + std::to_string(p);
      const auto acknowledged =
          loss.acknowledged.find(outage.batches ? std::to_string(t) + "/*" : name);
      const auto stored = read(churnSecret(t) ? Kind::secret : Kind::plain, "churn/" + name);
      if (!stored) {
        if (outage.batches && batchValue) {
          loss.problems.push_back(name + " is missing, and " + std::to_string(t) +
                                  "/0 of its batch holds " + batchValue->substr(0, 20));
        }
        if (acknowledged != loss.acknowledged.end()) {
          loss.problems.push_back(name + " is missing; its write " +
                                  std::to_string(acknowledged->second) + " was acknowledged");
        }
        continue;
      }
      if (*stored == "(unreadable)") {
        continue;
      }
      const std::string& value = *stored;
      if (outage.batches) {
        if (p == 0) {
          batchValue = value;
        } else if (value != batchValue) {
          loss.problems.push_back(name + " holds another batch than " + std::to_string(t) +
                                  "/0: " + value.substr(0, 20) + " against " +
                                  batchValue.value_or("nothing").substr(0, 20));
        }
      }
      const long index = std::strtol(value.c_str(), nullptr, 10);
      if (value != churnValue(index, outage.padding) ||
          (!outage.batches && index % pathsPerThread != p) || index > lastBegun) {
        loss.problems.push_back(name + " holds a value never written: " + value.substr(0, 40));
      } else if (acknowledged != loss.acknowledged.end() && index < acknowledged->second) {
        loss.problems.push_back(name + " holds write " + std::to_string(index) +
                                ", older than its acknowledged write " +
                                std::to_string(acknowledged->second));
      }
    }
  }
  const std::string checked = integrity(imaged.database);
  if (checked != "ok") {
    loss.problems.push_back("the image's database fails its integrity check: " + checked);
  }
}

// Runs the churn writer under the power-loss shim, kills it, and checks the image that the
// shadow holds.
PowerLoss losePower(const Outage& outage) {
  const vimo_test::TemporaryFolder folder;
  const std::string root = folder.make("root");
  const vimo_test::TemporaryFolder shadows(vimo_test::shadowParent());
  const std::string& shadow = shadows.path();
  const std::string image = folder.make("image");
  const SqliteLocation location = locationIn(root);
  if (outage.start == Start::existingStore) {
    SqliteStore store(location);
    store.set(Kind::plain, "before/plain", "kept");
    store.set(Kind::secret, "before/secret", "kept secret");
  } else if (outage.start == Start::newStoreFolders) {
    for (const char* made : {"/data", "/config"}) {
      ::mkdir((root + made).c_str(), 0700);
    }
  }
  // The fault shim first: a call it fails does not reach the power-loss shim, as it never
  // reached the disk.
  std::vector<std::string> environment = {
      std::string("LD_PRELOAD=") + (outage.fault.empty() ? "" : FAULT_SHIM_FILE ":") +
          POWER_LOSS_SHIM_FILE,
      "POWER_LOSS_ROOT=" + root,
      "POWER_LOSS_SHADOW=" + shadow,
      "POWER_LOSS_LIE_FROM=" + std::to_string(outage.lieFrom),
      "POWER_LOSS_CUT_AFTER=" + std::to_string(outage.cutAfter),
      std::string(persist::storeVariable) + "=" + location.database,
      std::string(persist::keyFileVariable) + "=" + location.keyFile};
  for (const std::string& setting : outage.fault) {
    environment.push_back(setting.rfind("FAULT_ROOT=", 0) == 0
                              ? "FAULT_ROOT=" + root + "/" + setting.substr(11)
                              : setting);
  }
  PowerLoss loss;
  {
    Child writer({CHURN_WRITER_FILE, std::to_string(outage.threads),
                  std::to_string(writesPerThread), std::to_string(pathsPerThread),
                  std::to_string(outage.padding), outage.batches ? "1" : "0"},
                 {environment, "", ""});
    for (std::string line; writer.readLine(line);) {
      ChurnWrite write;
      if (line.rfind(shimStarted, 0) == 0) {
        if (outage.killAfter == 0) {
          writer.kill();
        }
      } else if (!outage.fault.empty() && line.rfind("fault: ", 0) == 0) {
        ++loss.faults;
      } else if (!vimo_test::parseChurnLine(line, write)) {
        loss.problems.push_back("the writer said: " + line);
      } else if (write.outcome != "ok" && outage.fault.empty()) {
        loss.problems.push_back("a write did not succeed: " + line);
      } else {
        loss.begun[write.thread] = write.index + 1;
        if (write.outcome == "ok") {
          loss.acknowledged[write.name] = write.index;
          if (++loss.acknowledgements == outage.killAfter) {
            writer.kill();
          }
        }
      }
    }
    writer.wait();
  }
  const std::string problem = vimo_test::layOutImage(shadow, image);
  if (!problem.empty()) {
    loss.problems.push_back(problem);
    return loss;
  }
  checkImage(loss, outage, image);
  return loss;
}

class PowerLossTest : public ::testing::TestWithParam<Start> {};

// POWER_LOSS_ROUNDS sets the number of rounds, POWER_LOSS_SEED the seed of their kill points.
TEST_P(PowerLossTest, EveryAcknowledgedWriteAndBatchSurvivesAPowerLossWhole) {
  const long rounds = std::stol(environment("POWER_LOSS_ROUNDS", "3"));
  const auto seed = static_cast<unsigned>(
      std::stoul(environment("POWER_LOSS_SEED", std::to_string(std::random_device()()))));
  std::mt19937 random(seed);
  // Small values, values of a page, and values that overflow to pages of their own: the larger
  // they are, the sooner the log is checkpointed into the database.
  const std::size_t paddings[] = {0, 3000, 20000};
  for (long round = 0; round < rounds; ++round) {
    const long killAfter = std::uniform_int_distribution<long>(0, 400)(random);
    const std::size_t padding = paddings[std::uniform_int_distribution<int>(0, 2)(random)];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                 ": killed after " + std::to_string(killAfter) + " acknowledged writes of " +
                 std::to_string(padding) + " bytes' padding");
    for (const bool batches : {false, true}) {
      SCOPED_TRACE(batches ? "batches" : "single writes");
      Outage outage;
      outage.start = GetParam();
      outage.killAfter = killAfter;
      outage.padding = padding;
      outage.batches = batches;
      const PowerLoss loss = losePower(outage);
      ASSERT_THAT(loss.problems, IsEmpty());
    }
  }
}

// Power cuts right after each of the first syncs, while the store makes or opens its files and
// during its first commits, where a kill at a random point seldom lands.
TEST_P(PowerLossTest,
       APowerCutRightAfterAnyOfTheFirstSyncsLeavesAStoreThatOpensWithEveryAcknowledgedWrite) {
  for (long cut = 1; cut <= 20; ++cut) {
    SCOPED_TRACE("a power cut right after sync " + std::to_string(cut));
    Outage outage;
    outage.start = GetParam();
    outage.cutAfter = cut;
    const PowerLoss loss = losePower(outage);
    EXPECT_THAT(loss.problems, IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PowerLossTest,
                         ::testing::Values(Start::newStore, Start::newStoreFolders,
                                           Start::existingStore),
                         [](const ::testing::TestParamInfo<Start>& start) {
                           return std::string(nameOf(start.param));
                         });

TEST(PowerLossHarnessTest, ADiskThatLiesAboutItsSyncsLosesAcknowledgedWritesAndTheCheckSaysSo) {
  const struct {
    Start start;
    long lieFrom;  // every sync from this one on is a lie
  } disks[] = {{Start::newStore, 1}, {Start::existingStore, 1}, {Start::existingStore, 12}};
  for (const auto& disk : disks) {
    SCOPED_TRACE("lying from sync " + std::to_string(disk.lieFrom) +
                 (disk.start == Start::newStore ? " on a new store" : " on an existing store"));
    Outage outage;
    outage.start = disk.start;
    outage.killAfter = 300;
    outage.padding = 3000;
    outage.lieFrom = disk.lieFrom;
    const PowerLoss loss = losePower(outage);
    EXPECT_GE(loss.acknowledgements, 300);
    EXPECT_THAT(loss.problems, Contains(HasSubstr("acknowledged")));
  }
}

// A sync that failed: the store may report the write that needed it as failed, but must make the
// sync again before it acknowledges a write that depends on it.
TEST(PowerLossWithFaultTest, AFailedSyncIsMadeAgainBeforeAWriteThatNeedsItIsAcknowledged) {
  const struct {
    const char* what;
    long threads;
    std::vector<std::string> fault;  // FAULT_ROOT relative to the store's folder
  } syncs[] = {
      {"the database's folder into its parent, for a writer of plain values",
       1,
       {"FAULT_ROOT=.", "FAULT_CALL=fsync", "FAULT_AT=1"}},
      {"the database into its folder", 8, {"FAULT_ROOT=data", "FAULT_CALL=fsync", "FAULT_AT=1"}},
      {"the key file into its folder", 8, {"FAULT_ROOT=config", "FAULT_CALL=fsync", "FAULT_AT=2"}},
  };
  for (const auto& sync : syncs) {
    SCOPED_TRACE(std::string("a failed sync of ") + sync.what);
    Outage outage;
    outage.threads = sync.threads;
    outage.killAfter = 100;
    outage.fault = sync.fault;
    outage.fault.insert(outage.fault.end(), {"FAULT_ERRNO=EIO", "FAULT_MODE=once"});
    const PowerLoss loss = losePower(outage);
    EXPECT_EQ(loss.faults, 1);
    EXPECT_GE(loss.acknowledgements, 100);
    EXPECT_THAT(loss.problems, IsEmpty());
  }
}

}  // namespace
