// Failing and full disks under a process writing to the durable store, made by the fault shim
// (shims/fault_shim.cpp) on the store's files. Afterwards, without faults: no acknowledged write
// is lost; no write reported as failed is stored, as a write that may have been stored must say
// that its outcome is unknown; after a single fault each thread's next write works; and under a
// fault that lasts, no commit is acknowledged.
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/churn.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vimo_test::Child;
using vimo_test::churnSecret;
using vimo_test::churnValue;
using vimo_test::ChurnWrite;

constexpr long threads = 6;
constexpr long writesPerThread = 30;
constexpr std::size_t padding = 1000;

struct Fault {
  const char* call;
  long at;  // the number of the call that fails, from 1
  const char* error;
  const char* mode;
  bool commitsNeedIt;  // whether every commit makes this call, so that a lasting fault fails all
};

void PrintTo(const Fault& fault, std::ostream* out) {
  *out << fault.call << " #" << fault.at << " " << fault.error << " " << fault.mode;
}

// For each call, a fault while the store makes its files and one among its commits, where the
// store makes more than one such call.
std::vector<Fault> faults() {
  const Fault calls[] = {
      {"fdatasync", 3, "", "", true}, {"fdatasync", 12, "", "", true},
      {"pwrite", 2, "", "", true},    {"pwrite", 60, "", "", true},
      {"pread", 2, "", "", false},    {"pread", 20, "", "", false},
      {"fsync", 1, "", "", false},    {"fsync", 2, "", "", false},
      {"write", 1, "", "", false},  // the new key file's only write
  };
  std::vector<Fault> all;
  for (const Fault& call : calls) {
    for (const char* error : {"EIO", "ENOSPC"}) {
      for (const char* mode : {"once", "always"}) {
        all.push_back({call.call, call.at, error, mode, call.commitsNeedIt});
      }
    }
  }
  return all;
}

using HeaderFault = vimo_test::StoreFolderTest;

// A read error of the store's header is that error, not a sign of another program's file.
TEST_F(HeaderFault, AReadErrorOfTheHeaderIsReportedAsOneAndChangesNothing) {
  {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/x", "kept");
  }
  const std::string before = vimo_test::fileBytes(location.database);
  vimo_test::ChildOptions options = settings();
  options.environment.insert(
      options.environment.end(),
      {std::string("LD_PRELOAD=") + FAULT_SHIM_FILE, "FAULT_ROOT=" + folder + "/data",
       "FAULT_CALL=pread", "FAULT_AT=1", "FAULT_ERRNO=EIO", "FAULT_MODE=once"});
  Child tool({VIMO_TOOL_FILE, "get", "a:/x"}, options);
  const std::string output = tool.readAll();
  EXPECT_EQ(vimo_test::exitCode(tool.wait()), 4);
  EXPECT_THAT(output,
              HasSubstr("cannot read the store " + location.database + ": Input/output error"));
  EXPECT_THAT(output, Not(HasSubstr("refused")));
  EXPECT_EQ(vimo_test::fileBytes(location.database), before);
  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/x", found), "kept");
}

class FaultTest : public vimo_test::StoreFolderTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(FaultTest, NoAcknowledgedWriteIsLostAndNoWriteReportedFailedIsStored) {
  const Fault& fault = GetParam();
  vimo_test::ChildOptions options = settings();
  options.environment.insert(
      options.environment.end(),
      {std::string("LD_PRELOAD=") + FAULT_SHIM_FILE, "FAULT_ROOT=" + folder,
       std::string("FAULT_CALL=") + fault.call, "FAULT_AT=" + std::to_string(fault.at),
       std::string("FAULT_ERRNO=") + fault.error, std::string("FAULT_MODE=") + fault.mode});
  std::map<long, std::vector<ChurnWrite>> written;  // by thread, in order
  long injected = 0;
  std::vector<std::string> unexpected;
  {
    // Each write to a path of its own, so that a write reported failed has nothing to be found in.
    Child writer({CHURN_WRITER_FILE, std::to_string(threads), std::to_string(writesPerThread),
                  std::to_string(writesPerThread), std::to_string(padding)},
                 options);
    for (std::string line; writer.readLine(line);) {
      ChurnWrite write;
      if (line.rfind("fault: ", 0) == 0) {
        ++injected;
      } else if (vimo_test::parseChurnLine(line, write)) {
        written[write.thread].push_back(write);
      } else {
        unexpected.push_back(line);
      }
    }
    EXPECT_EQ(vimo_test::exitCode(writer.wait()), 0);
  }
  EXPECT_THAT(unexpected, IsEmpty());
  ASSERT_GE(injected, 1) << "the fault was never made";
  ASSERT_EQ(written.size(), static_cast<std::size_t>(threads));

  SqliteStore store(location);
  for (const auto& [thread, writes] : written) {
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(writesPerThread));
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const ChurnWrite& write = writes[i];
      SCOPED_TRACE(write.outcome + " " + write.name + " " + write.message);
      bool found = false;
      const std::string value =
          store.get(churnSecret(thread) ? Kind::secret : Kind::plain, "churn/" + write.name, found);
      if (write.outcome == "ok") {
        EXPECT_TRUE(found) << "acknowledged, and lost";
      } else if (write.outcome == "failed") {
        EXPECT_FALSE(found) << "reported failed, and stored";
      }
      if (found) {
        EXPECT_EQ(value, churnValue(write.index, padding));
      }
      if (std::string(fault.mode) == "once" && write.outcome != "ok") {
        ASSERT_LT(i + 1, writes.size()) << "the last write of a thread failed on a single fault";
        EXPECT_EQ(writes[i + 1].outcome, "ok") << "the write after a single fault";
      }
    }
    if (std::string(fault.mode) == "always" && fault.commitsNeedIt) {
      EXPECT_NE(writes.back().outcome, "ok") << "acknowledged under a lasting fault";
    }
  }
  EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& fault) {
                           return std::string(fault.param.call) + "_" +
                                  std::to_string(fault.param.at) + "_" + fault.param.error + "_" +
                                  fault.param.mode;
                         });

}  // namespace
