// A layer on the etcd cluster shared by a fleet: a default and a lock that an administrator sets
// there reach two machines' stacks (two processes of the tool, each with a user store of its
// own), before and after a member of the cluster restarts.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persist/store.h"
#include "support/child_process.h"
#include "support/etcd_cluster.h"

namespace {

using persist::Kind;

// The exit code of one run of the tool and all that it printed.
struct Answer {
  int code;
  std::string output;
};

TEST(EtcdLayer, AFleetDefaultAndLockReachTwoMachinesAcrossAMemberRestart) {
  vimo_test::EtcdCluster cluster;
  const std::string key = cluster.folder() + "/secret.key";
  cluster.useEnvironment(key);
  const std::string setting = cluster.setting("fleet");
  const auto fleet = persist::storeFromSetting(setting);
  fleet->set(Kind::plain, "display:/theme", "dark");
  fleet->set(Kind::plain, "display:/lang", "en");
  // The lock leaves the fleet's value in place, so the path still reads as en from the fleet while
  // users are kept from setting it.
  fleet->set(Kind::lock, "display:/lang", persist::lockOfPath);

  const std::string profile = cluster.folder() + "/profile";
  // The user layer stands above the fleet layer, so a user's own value wins where the path isn't
  // locked. The temporary stream closes at the end of this statement, so the text is written
  // before a tool reads the profile.
  std::ofstream(profile) << "user user\nfleet " << setting << "\n";
  ::chmod(profile.c_str(), 0600);
  const auto run = [&](const std::string& machine, std::vector<std::string> arguments) {
    vimo_test::ChildOptions options;
    options.environment = cluster.environment(key);
    options.environment.push_back("VIMO_PROFILE=" + profile);
    // The user layer is a database named after the machine: what machine a sets stays unseen on
    // machine b, though both share the profile.
    options.environment.push_back("VIMO_STORE=" + cluster.folder() + "/" + machine + ".db");
    arguments.insert(arguments.begin(), VIMO_TOOL_FILE);
    vimo_test::Child tool(arguments, options);
    std::string output = tool.readAll();
    return Answer{vimo_test::exitCode(tool.wait()), std::move(output)};
  };
  const auto origin = [&](const std::string& machine) {
    return run(machine, {"get", "--show-origin", "display:/theme"}).output;
  };

  for (const char* machine : {"a", "b"}) {
    SCOPED_TRACE(machine);
    EXPECT_EQ(origin(machine), "fleet\tdark\n");
    const Answer locked = run(machine, {"set", "display:/lang", "fr"});
    EXPECT_EQ(locked.code, 10) << locked.output;
    EXPECT_NE(locked.output.find("locked by the layer 'fleet'"), std::string::npos);
  }
  EXPECT_EQ(run("a", {"set", "display:/theme", "light"}).code, 0);
  EXPECT_EQ(origin("a"), "user\tlight\n");
  // Machine b has no value of its own, so it still gets the fleet's default.
  EXPECT_EQ(origin("b"), "fleet\tdark\n");

  const int leader = cluster.leader();
  cluster.kill(leader);
  // This write goes out while the killed member is down, so the remaining members have to take it.
  fleet->set(Kind::plain, "display:/theme", "blue");
  EXPECT_EQ(origin("b"), "fleet\tblue\n");
  cluster.restart(leader);
  fleet->remove(Kind::lock, "display:/lang");
  EXPECT_EQ(run("b", {"set", "display:/lang", "fr"}).code, 0);
  EXPECT_EQ(run("b", {"get", "--show-origin", "display:/lang"}).output, "user\tfr\n");
  // Machine a's attempt to set the language was refused, which left nothing in its user store: it
  // falls through to the fleet's en.
  EXPECT_EQ(run("a", {"get", "--show-origin", "display:/lang"}).output, "fleet\ten\n");
  EXPECT_EQ(origin("a"), "user\tlight\n");
}

}  // namespace
