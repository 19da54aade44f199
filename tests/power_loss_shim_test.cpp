// The power-loss shim's own rules, each shown by a shell script run under it in the watched
// folder and the image it leaves: a file keeps its bytes as of its last sync, and a file or
// folder is there only if its folder was synced while it was.
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/shadow_image.h"
#include "support/store_folder.h"

namespace {

using vimo_test::Child;
using vimo_test::TemporaryFolder;

// Runs `script` with sh in `folder`, under the shim if `shadow` is not empty; returns its output.
std::string runScript(const std::string& script, const std::string& folder,
                      const std::string& shadow) {
  vimo_test::ChildOptions options{{}, "", folder};
  if (!shadow.empty()) {
    options.environment = {std::string("LD_PRELOAD=") + POWER_LOSS_SHIM_FILE,
                           "POWER_LOSS_ROOT=" + folder, "POWER_LOSS_SHADOW=" + shadow};
  }
  Child shell({"/bin/sh", "-c", "set -e\n" + script}, options);
  std::string output = shell.readAll();
  EXPECT_EQ(vimo_test::exitCode(shell.wait()), 0) << output;
  return output;
}

TEST(PowerLossShimTest, TheImageHoldsWhatTheLastSyncsLeft) {
  // `sync FILE` calls fsync on it, `sync -d FILE` fdatasync; a folder is synced likewise.
  const struct {
    const char* rule;
    const char* before;  // run before the shim starts, which takes its outcome as synced
    const char* script;
    const char* image;
  } cases[] = {
      {"a file synced into a synced folder keeps its bytes", "", "printf one > f; sync f; sync .",
       "f=one\n"},
      {"fdatasync syncs as fsync does", "", "printf one > f; sync -d f; sync -d .", "f=one\n"},
      {"bytes written after the last sync are lost", "",
       "printf one > f; sync f; sync .; printf two >> f", "f=one\n"},
      {"a file whose bytes were never synced is there, empty", "", "printf one > f; sync .",
       "f=\n"},
      {"a file never synced into its folder is not there", "", "printf one > f; sync f", ""},
      {"a folder never synced into its parent takes its files with it", "",
       "mkdir d; printf one > d/f; sync d/f; sync d", ""},
      {"a folder synced into its parent is there with its files", "",
       "mkdir d; printf one > d/f; sync d/f; sync d; sync .", "d/\nd/f=one\n"},
      {"a removal never synced leaves the file", "", "printf one > f; sync f; sync .; rm f",
       "f=one\n"},
      {"a synced removal takes the file away", "", "printf one > f; sync f; sync .; rm f; sync .",
       ""},
      {"SQLite's shared-memory files are left out", "", "printf one > a-shm; sync a-shm; sync .",
       ""},
      {"what was there before the shim started is synced", "mkdir d; printf one > d/f",
       "printf two > d/f", "d/\nd/f=one\n"},
  };
  const std::string parent = vimo_test::shadowParent();
  for (const auto& shown : cases) {
    SCOPED_TRACE(shown.rule);
    const TemporaryFolder folder;
    const TemporaryFolder shadows(parent);
    const std::string root = folder.make("root");
    const std::string image = folder.make("image");
    runScript(shown.before, root, "");
    runScript(shown.script, root, shadows.path());
    ASSERT_EQ(vimo_test::layOutImage(shadows.path(), image), "");
    EXPECT_EQ(vimo_test::describeTree(image), shown.image);
  }
}

// A removed file's inode number may be given to the next file made: that file must not take the
// removed one's bytes. The script tries until the number is given again.
TEST(PowerLossShimTest, AFileThatTakesTheInodeNumberOfARemovedOneDoesNotTakeItsBytes) {
  const TemporaryFolder folder;
  const TemporaryFolder shadows(vimo_test::shadowParent());
  const std::string root = folder.make("root");
  const std::string image = folder.make("image");
  const std::string output = runScript(
      "for try in 1 2 3 4 5 6 7 8 9 10; do\n"
      "  printf old > a; sync a; sync .; before=$(stat -c %i a); rm a\n"
      "  : > b; if [ \"$(stat -c %i b)\" = \"$before\" ]; then sync .; echo reused; exit; fi\n"
      "  rm b\n"
      "done",
      root, shadows.path());
  if (output.find("reused") == std::string::npos) {
    GTEST_SKIP() << "the file system never gave the number of a removed file again";
  }
  ASSERT_EQ(vimo_test::layOutImage(shadows.path(), image), "");
  EXPECT_EQ(vimo_test::describeTree(image), "b=\n");
}

}  // namespace
