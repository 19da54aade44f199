// The durable store on a real, small file system filled to its last bytes (a tmpfs, and an ext4
// image whose blocks are smaller than a page): a write fails clearly or is stored, never a signal,
// a write that fails leaves the value before it, and reads go on; a compaction that fails keeps
// the store whole. Needs root to mount; skipped otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using vimo_test::Child;
using vimo_test::ChildOptions;

// A file system of `kind` mounted on a fresh folder for as long as this lives.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& kind) {
    char name[] = "/tmp/vimo-full-disk-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      why_ = "no temporary folder";
      return;
    }
    folder_ = name;
    root_ = folder_ + "/mounted";
    ::mkdir(root_.c_str(), 0700);
    if (kind == "tmpfs") {
      mounted_ = ::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=2m,mode=0700") == 0;
    } else {
      // 1 KiB blocks, none kept for root: a page of a mapping spans four of them.
      const std::string image = folder_ + "/image";
      mounted_ = run("truncate -s 4M " + image + " && mkfs.ext4 -q -F -m 0 -b 1024 " + image +
                     " && mount -o loop " + image + " " + root_);
    }
    if (!mounted_) {
      why_ = "cannot mount a " + kind + " here";
    }
  }
  ~SmallFileSystem() {
    if (mounted_) {
      ::umount2(root_.c_str(), MNT_DETACH);
    }
    run("rm -rf " + folder_);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& root() const { return root_; }

  // Fills the file system until `spare` bytes are left, or none.
  void fill(off_t spare) const {
    const std::string filler = root_ + "/filler";
    const int descriptor = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(1024, 'f');
    off_t size = 0;
    while (::write(descriptor, block.data(), block.size()) > 0) {
      size += static_cast<off_t>(block.size());
    }
    EXPECT_EQ(::ftruncate(descriptor, size > spare ? size - spare : 0), 0);
    ::fsync(descriptor);
    ::close(descriptor);
  }
  void empty() const { ::unlink((root_ + "/filler").c_str()); }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string folder_;
  std::string root_;
  std::string why_;
  bool mounted_ = false;
};

struct Outcome {
  int status;  // the wait status
  std::string output;
};

// Settings that name the store in `folder` of the file system.
ChildOptions settingsOf(const std::string& folder, const std::string& input = "") {
  return {{std::string(persist::storeVariable) + "=" + folder + "/attributes.db",
           std::string(persist::keyFileVariable) + "=" + folder + "/secret.key"},
          input,
          ""};
}

// Runs the tool on the store in `folder` of the file system.
Outcome tool(const std::string& folder, const std::vector<std::string>& arguments,
             const std::string& input = "") {
  const ChildOptions options = settingsOf(folder, input);
  std::vector<std::string> command{VIMO_TOOL_FILE};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Child child(command, options);
  Outcome outcome{0, child.readAll()};
  outcome.status = child.wait();
  return outcome;
}

// A write on a full disk ends with exit 0 (stored) or 4 (not stored, saying why); never with a
// signal, and never with 6: a full disk refuses the write before its commit is made.
void expectStoredOrRefused(const Outcome& outcome, const std::string& what) {
  SCOPED_TRACE(what + ": " + outcome.output);
  ASSERT_TRUE(WIFEXITED(outcome.status)) << "ended by signal " << WTERMSIG(outcome.status);
  const int code = WEXITSTATUS(outcome.status);
  EXPECT_THAT(code, AnyOf(0, 4));
  if (code == 4) {
    EXPECT_THAT(outcome.output,
                AnyOf(HasSubstr("disk is full"), HasSubstr("No space left on device")));
  }
}

class FullDiskTest : public ::testing::TestWithParam<const char*> {};

// For every few KiB left, from none to more than a new store needs: reads of a stored value, a new
// store's first and second writes, and a large value over a stored one. Once the space is back,
// what each write said it stored is there, and what it refused is as it was.
TEST_P(FullDiskTest, AWriteOnAFullFileSystemFailsClearlyAndKeepsWhatWasThere) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  SmallFileSystem disk(GetParam());
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.why();
  }
  const std::string large(300 * 1024, 'L');
  for (off_t spare = 0; spare <= 128 * 1024; spare += 8 * 1024) {
    SCOPED_TRACE(std::to_string(spare / 1024) + " KiB left");
    const std::string fresh = disk.root() + "/fresh";
    const std::string kept = disk.root() + "/kept";
    for (const std::string& folder : {fresh, kept}) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    ASSERT_EQ(vimo_test::exitCode(tool(kept, {"set", "a:/kept", "before"}).status), 0);
    disk.fill(spare);
    // Reads of a store that no process holds, whose log and index must be made again.
    const Outcome keptValue = tool(kept, {"get", "a:/kept"});
    EXPECT_EQ(vimo_test::exitCode(keptValue.status), 0) << keptValue.output;
    EXPECT_EQ(keptValue.output, "before\n");
    {
      // Readers at once, each on a connection alone: none waits for another while holding the
      // file, so none fails for the others (the busy timeout is short).
      ChildOptions options = settingsOf(kept);
      options.environment.push_back(std::string(persist::busyTimeoutVariable) + "=2000");
      std::vector<std::unique_ptr<Child>> readers;
      for (int r = 0; r < 4; ++r) {
        readers.push_back(std::make_unique<Child>(
            std::vector<std::string>{VIMO_TOOL_FILE, "get", "a:/kept"}, options));
      }
      for (auto& reader : readers) {
        EXPECT_EQ(reader->readAll(), "before\n");
        EXPECT_EQ(vimo_test::exitCode(reader->wait()), 0);
      }
    }
    const Outcome listed = tool(kept, {"list"});
    EXPECT_EQ(vimo_test::exitCode(listed.status), 0) << listed.output;
    EXPECT_EQ(listed.output, "a:/kept\n");
    {
      Child watch({VIMO_TOOL_FILE, "watch", "--from", "0"}, settingsOf(kept));
      std::string line;
      EXPECT_TRUE(watch.readLine(line) && line == "vimo: watching the changes after position 0")
          << line;
      EXPECT_TRUE(watch.readLine(line) && line == "1 set a:/kept before") << line;
      watch.kill();
      watch.wait();
    }
    const Outcome first = tool(fresh, {"set", "a:/first", "one"});
    expectStoredOrRefused(first, "a new store's first write");
    const Outcome second = tool(fresh, {"set", "a:/second", "two"});
    expectStoredOrRefused(second, "its second write");
    const Outcome overwrite = tool(kept, {"set", "a:/kept", "-"}, large);
    expectStoredOrRefused(overwrite, "a large value");
    disk.empty();
    const auto expectHolds = [](const std::string& folder, const char* path, const Outcome& write,
                                const std::string& value, const std::string& before) {
      const bool stored = WIFEXITED(write.status) && WEXITSTATUS(write.status) == 0;
      const Outcome read = tool(folder, {"get", path});
      const int code = vimo_test::exitCode(read.status);
      if (stored || !before.empty()) {
        EXPECT_EQ(code, 0) << path << ": " << read.output;
        EXPECT_EQ(read.output, (stored ? value : before) + "\n") << path;
      } else {
        EXPECT_EQ(code, 1) << path << ": " << read.output;  // a store refused whole, or empty
      }
    };
    expectHolds(fresh, "a:/first", first, "one", "");
    expectHolds(fresh, "a:/second", second, "two", "");
    expectHolds(kept, "a:/kept", overwrite, large, "before");
    ASSERT_EQ(std::system(("rm -rf " + fresh + " " + kept).c_str()), 0);
  }
}

// For every few KiB left: compact() of a store with free pages to give back, one of this release
// (its pages moved down) and one made before (rebuilt whole), gives some back or fails saying the
// disk is full; either way every attribute is whole, and once the space is back it gives the rest.
TEST_P(FullDiskTest, ACompactionOnAFullFileSystemFailsCleanlyAndKeepsWhatWasThere) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a small file system needs root";
  }
  SmallFileSystem disk(GetParam());
  if (!disk.mounted()) {
    GTEST_SKIP() << disk.why();
  }
  const std::string folder = disk.root() + "/store";
  const persist::SqliteLocation location{folder + "/attributes.db", folder + "/secret.key"};
  const std::string freed(100 * 1024, 'F');  // under the size a commit gives back by itself
  const std::string after(60 * 1024, 'A');   // pages past the free ones, moved by a compaction
  for (const bool madeBefore : {false, true}) {
    for (off_t spare = 0; spare <= 128 * 1024; spare += 16 * 1024) {
      SCOPED_TRACE(std::string(madeBefore ? "made before, " : "") + std::to_string(spare / 1024) +
                   " KiB left");
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      {
        persist::SqliteStore store(location);
        store.set(persist::Kind::plain, "a:/freed", freed);
        store.set(persist::Kind::plain, "a:/after", after);
        store.set(persist::Kind::secret, "a:/secret", "SECRET");
      }
      if (madeBefore) {
        vimo_test::runSql(location.database, "PRAGMA auto_vacuum=NONE; VACUUM");
      }
      auto store = std::make_unique<persist::SqliteStore>(location);
      ASSERT_TRUE(store->remove(persist::Kind::plain, "a:/freed"));
      disk.fill(spare);
      std::uint64_t given = 0;
      try {
        given = store->compact();
        EXPECT_GT(given, 0U);
      } catch (const persist::StoreError& error) {
        EXPECT_THAT(error.what(),
                    AnyOf(HasSubstr("disk is full"), HasSubstr("No space left on device")));
      }
      const auto expectWhole = [&after](persist::SqliteStore& reader) {
        bool found = false;
        EXPECT_EQ(reader.get(persist::Kind::plain, "a:/after", found), after);
        EXPECT_EQ(reader.get(persist::Kind::secret, "a:/secret", found), "SECRET");
        reader.get(persist::Kind::plain, "a:/freed", found);
        EXPECT_FALSE(found);
      };
      expectWhole(*store);
      disk.empty();
      {
        persist::SqliteStore other(location);
        expectWhole(other);
      }
      const std::uint64_t rest = store->compact();
      // A store made before gains pointer maps as it is rebuilt.
      EXPECT_GE(given + rest, freed.size() * 3 / 4) << given << " then " << rest;
      expectWhole(*store);
      store.reset();
      ASSERT_EQ(std::system(("rm -rf " + folder).c_str()), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FullDiskTest, ::testing::Values("tmpfs", "ext4"),
                         [](const ::testing::TestParamInfo<const char*>& parameter) {
                           return std::string(parameter.param);
                         });

}  // namespace
