// The durable store as a layer: a file that an administrator writes and every user reads. A
// reader that may not write it makes nothing beside it and sees each commit as it lands; a write
// leaves the layer whole in its file; a file that another user could change is refused, as it
// was; secrets stay out of it.
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/store_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using persist::Kind;
using persist::SqliteLocation;
using persist::SqliteStore;
using persist::StoreError;
using persist::Write;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vimo_test::fileBytes;

// The user that plays another user reading root's layer.
constexpr uid_t otherUser = 65534;

// The names in `folder`.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Every entry under `root` with its owner, mode and bytes, to show that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    entries[entry.path()] = std::to_string(status.st_uid) + " " + std::to_string(status.st_mode) +
                            " " + (S_ISREG(status.st_mode) ? fileBytes(entry.path()) : "");
  }
  return entries;
}

unsigned modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The plain value at `path` in the database file `file`, read from the file alone (immutable:
// SQLite looks at no journal and makes nothing); "(none)" if there is none, "(no attributes)" if
// the file has no table of them.
std::string readFileAlone(const std::string& file, const std::string& path) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + file + "?immutable=1";
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT value FROM attributes WHERE kind = 0 AND path = ?1", -1,
                         &statement, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "(no attributes)";
  }
  sqlite3_bind_blob(statement, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  std::string value = "(none)";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    value.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                 static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// A child process running `body` as `user` (another one needs root), its lines read back by the
// parent. The body writes lines with say(); an exception it raises ends it with "error: " and the
// message.
class ChildAs {
 public:
  using Say = std::function<void(const std::string&)>;

  ChildAs(uid_t user, const std::function<void(const Say&)>& body) {
    int pipe[2];
    EXPECT_EQ(::pipe(pipe), 0);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      const Say say = [out = pipe[1]](const std::string& line) {
        const std::string text = line + "\n";
        static_cast<void>(::write(out, text.data(), text.size()));
      };
      int code = 0;
      if (user != ::geteuid() &&
          (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) {
        say("error: cannot become user " + std::to_string(user));
        code = 1;
      } else {
        try {
          body(say);
        } catch (const std::exception& error) {
          say(std::string("error: ") + error.what());
          code = 1;
        }
      }
      ::_exit(code);
    }
    ::close(pipe[1]);
    output_ = ::fdopen(pipe[0], "r");
  }

  ~ChildAs() {
    if (pid_ > 0) {
      wait();
    }
  }

  ChildAs(const ChildAs&) = delete;
  ChildAs& operator=(const ChildAs&) = delete;

  // The next line, without its newline; empty at the end.
  std::string line() {
    char buffer[4096];
    if (std::fgets(buffer, sizeof buffer, output_) == nullptr) {
      return "";
    }
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

  // The rest of the lines.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    for (std::string text = line(); !text.empty(); text = line()) {
      lines.push_back(text);
    }
    return lines;
  }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (output_ != nullptr) {
      std::fclose(output_);
      output_ = nullptr;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

std::string valueOf(persist::Store& store, Kind kind, const std::string& path) {
  bool found = false;
  const std::string value = store.get(kind, path, found);
  return found ? value : "(none)";
}

// A fresh folder that every user may enter, with the layer's file two folders below it, which
// the store makes.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/vimo-layer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    siteFolder = folder + "/etc/vimo";
    siteFile = siteFolder + "/site.db";
    layer = {siteFile, folder + "/layer.key", true};
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  static bool root() { return ::geteuid() == 0; }

  std::string folder, siteFolder, siteFile;
  SqliteLocation layer;
};

TEST_F(LayerTest, AnotherUserReadsRootsLayerAndItsLaterCommitsMakingNothingBesideIt) {
  if (!root()) {
    GTEST_SKIP() << "needs root, to write the layer as root and read it as user " << otherUser;
  }
  SqliteStore admin(layer);
  const mode_t umask = ::umask(077);  // an administrator's strict umask still makes a shared layer
  admin.set(Kind::plain, "site/colour", "blue");
  ::umask(umask);
  admin.set(Kind::lock, "site/colour", persist::lockOfPath);
  EXPECT_EQ(modeOf(siteFile), 0644U);
  EXPECT_EQ(modeOf(siteFolder), 0755U);
  EXPECT_EQ(modeOf(folder + "/etc"), 0755U);
  const std::set<std::string> before = namesIn(siteFolder);
  ASSERT_EQ(before, std::set<std::string>{"site.db"});

  ChildAs reader(otherUser, [this](const ChildAs::Say& say) {
    SqliteStore store(layer);
    store.registerClient("reader");
    say(valueOf(store, Kind::plain, "site/colour"));  // read, and so kept if reads were cached
    say(valueOf(store, Kind::lock, "site/colour"));
    const std::uint64_t end = store.feedEnd();
    say("ready");
    for (const persist::Change& change : store.changesAfter(end, 10, 5s)) {
      say("changed " + change.path + " = " + change.value);
    }
    say(valueOf(store, Kind::plain, "site/colour"));
    say(valueOf(store, Kind::plain, "site/size"));
    try {
      store.set(Kind::plain, "site/colour", "mine");
      say("written");
    } catch (const StoreError& error) {
      say(std::string("refused: ") + error.what());
    }
  });
  EXPECT_EQ(reader.line(), "blue");
  EXPECT_EQ(reader.line(), "path");
  ASSERT_EQ(reader.line(), "ready");
  admin.apply({Write::set(Kind::plain, "site/colour", "green"),
               Write::set(Kind::plain, "site/size", "large")});
  const std::vector<std::string> rest = reader.rest();
  ASSERT_EQ(rest.size(), 5U) << ::testing::PrintToString(rest);
  EXPECT_EQ(rest[0], "changed site/colour = green");
  EXPECT_EQ(rest[1], "changed site/size = large");
  EXPECT_EQ(rest[2], "green");
  EXPECT_EQ(rest[3], "large");
  EXPECT_THAT(rest[4], HasSubstr("refused: "));
  EXPECT_THAT(rest[4], HasSubstr(siteFile));
  EXPECT_THAT(rest[4], HasSubstr("may read it, not write it"));
  EXPECT_EQ(reader.wait(), 0);
  EXPECT_EQ(namesIn(siteFolder), before);
  EXPECT_EQ(valueOf(admin, Kind::plain, "site/colour"), "green");
}

TEST_F(LayerTest, AReaderRefusesALayerKeptWithAWriteAheadLogAndMakesNothing) {
  if (!root()) {
    GTEST_SKIP() << "needs root, to read root's layer as user " << otherUser;
  }
  SqliteStore(layer).set(Kind::plain, "site/colour", "blue");
  vimo_test::runSql(siteFile, "PRAGMA journal_mode=WAL");
  const auto before = snapshot(folder);
  ChildAs reader(otherUser, [this](const ChildAs::Say& say) {
    SqliteStore store(layer);
    say(valueOf(store, Kind::plain, "site/colour"));
  });
  const std::string answer = reader.line();
  EXPECT_THAT(answer, HasSubstr("error: "));
  EXPECT_THAT(answer, HasSubstr(siteFile));
  EXPECT_THAT(answer, HasSubstr("write-ahead log"));
  reader.wait();
  EXPECT_EQ(snapshot(folder), before);
}

TEST_F(LayerTest, AWriteItsOwnerDidNotFinishFailsAReaderAndIsUndoneByTheOwner) {
  if (!root()) {
    GTEST_SKIP() << "needs root, to read root's layer as user " << otherUser;
  }
  std::vector<Write> values{Write::set(Kind::plain, "a", "1")};
  for (int i = 0; i < 200; ++i) {
    values.push_back(Write::set(Kind::plain, "k" + std::to_string(i), std::string(2000, 'x')));
  }
  SqliteStore(layer).apply(values);
  // The owner's writer ends in the middle of a write that has changed the file itself: a cache
  // of one page spills the changed pages before the commit.
  ChildAs writer(::geteuid(), [this](const ChildAs::Say&) {
    sqlite3* db = nullptr;
    sqlite3_open(siteFile.c_str(), &db);
    sqlite3_exec(db, "PRAGMA cache_size=1; BEGIN IMMEDIATE; UPDATE attributes SET value = 'gone'",
                 nullptr, nullptr, nullptr);
    ::_exit(0);
  });
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_TRUE(fs::exists(siteFile + "-journal"));
  const auto before = snapshot(folder);

  ChildAs reader(otherUser, [this](const ChildAs::Say& say) {
    SqliteStore store(layer);
    say(valueOf(store, Kind::plain, "a"));
  });
  const std::string answer = reader.line();
  EXPECT_THAT(answer, HasSubstr("error: "));
  EXPECT_THAT(answer, HasSubstr(siteFile));
  EXPECT_THAT(answer, HasSubstr("did not finish"));
  reader.wait();
  EXPECT_EQ(snapshot(folder), before);

  SqliteStore owner(layer);
  EXPECT_EQ(valueOf(owner, Kind::plain, "a"), "1");
  EXPECT_EQ(valueOf(owner, Kind::plain, "k7"), std::string(2000, 'x'));
  EXPECT_EQ(namesIn(siteFolder), std::set<std::string>{"site.db"});
}

// What becomes of the layer's file before it is opened: a file not made yet is refused all the
// same when it, or its folder, breaks the rules.
enum class File { kept, removed, emptied };

// A layer file, or a folder above it, that a user other than root and its owner could change.
struct Unsafe {
  const char* name;
  const char* changed;  // relative to the test's folder
  bool owner;           // given to another user, else opened to others by its mode
  mode_t mode;
  File file;
};

void PrintTo(const Unsafe& unsafe, std::ostream* out) { *out << unsafe.name; }

class UnsafeLayerTest : public LayerTest, public ::testing::WithParamInterface<Unsafe> {};

TEST_P(UnsafeLayerTest, IsRefusedByNameAndLeftAsItWas) {
  const Unsafe& unsafe = GetParam();
  if (unsafe.owner && !root()) {
    GTEST_SKIP() << "needs root, to give a file to another user";
  }
  SqliteStore(layer).set(Kind::plain, "site/colour", "blue");
  if (unsafe.file == File::removed) {
    ASSERT_EQ(::unlink(siteFile.c_str()), 0);
  } else if (unsafe.file == File::emptied) {
    ASSERT_EQ(::truncate(siteFile.c_str(), 0), 0);
  }
  const std::string changed = folder + "/" + unsafe.changed;
  if (unsafe.owner) {
    ASSERT_EQ(::chown(changed.c_str(), otherUser, otherUser), 0);
  } else {
    ASSERT_EQ(::chmod(changed.c_str(), unsafe.mode), 0);
  }
  const auto before = snapshot(folder);
  SqliteStore store(layer);
  try {
    valueOf(store, Kind::plain, "site/colour");
    ADD_FAILURE() << "the layer was read";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr(changed));
  }
  EXPECT_THROW(store.set(Kind::plain, "site/colour", "red"), StoreError);
  EXPECT_EQ(snapshot(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, UnsafeLayerTest,
    ::testing::Values(
        Unsafe{"FileWritableByOthers", "etc/vimo/site.db", false, 0666, File::kept},
        Unsafe{"FileWritableByGroup", "etc/vimo/site.db", false, 0664, File::kept},
        Unsafe{"FolderWritableByOthers", "etc/vimo", false, 0777, File::kept},
        Unsafe{"FolderAboveWritableByGroup", "etc", false, 0775, File::kept},
        Unsafe{"FileOfAThirdUser", "etc/vimo/site.db", true, 0, File::kept},
        Unsafe{"FolderOfAThirdUser", "etc/vimo", true, 0, File::kept},
        Unsafe{"FolderOfAMissingFileWritableByOthers", "etc/vimo", false, 0777, File::removed},
        Unsafe{"EmptyFileWritableByOthers", "etc/vimo/site.db", false, 0666, File::emptied},
        Unsafe{"FolderOfAMissingFileOfAThirdUser", "etc/vimo", true, 0, File::removed}),
    [](const ::testing::TestParamInfo<Unsafe>& unsafe) { return unsafe.param.name; });

TEST_F(LayerTest, EachWriteLeavesTheLayerWholeInItsFile) {
  SqliteStore store(layer);
  store.set(Kind::plain, "a", "1");
  EXPECT_EQ(namesIn(siteFolder), std::set<std::string>{"site.db"});
  EXPECT_EQ(readFileAlone(siteFile, "a"), "1");
  store.apply({Write::set(Kind::plain, "b", "2"), Write::removal(Kind::plain, "a")});
  EXPECT_EQ(namesIn(siteFolder), std::set<std::string>{"site.db"});
  EXPECT_EQ(readFileAlone(siteFile, "a"), "(none)");
  EXPECT_EQ(readFileAlone(siteFile, "b"), "2");
  EXPECT_TRUE(store.compareAndSet(Kind::plain, "b", std::string("2"), "3"));
  EXPECT_EQ(readFileAlone(siteFile, "b"), "3");
  EXPECT_EQ(namesIn(siteFolder), std::set<std::string>{"site.db"});
}

// Readers of a rollback journal wait while a commit holds the file: threads of this process and
// another process read while the owner writes, each read succeeding and never going back.
TEST_F(LayerTest, ReadersInThreadsAndProcessesGoOnWhileTheOwnerCommits) {
  constexpr int writes = 200;
  SqliteStore store(layer);
  store.set(Kind::plain, "n", "0");
  const auto readUntilTheLast = [this](persist::Store& reader) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    long seen = 0;
    while (seen < writes) {
      if (std::chrono::steady_clock::now() > deadline) {
        return "saw no write after " + std::to_string(seen);
      }
      const long now = std::stol(valueOf(reader, Kind::plain, "n"));
      if (now < seen) {
        return "went back from " + std::to_string(seen) + " to " + std::to_string(now);
      }
      seen = now;
    }
    return std::string("ok");
  };
  ChildAs process(::geteuid(), [&](const ChildAs::Say& say) {
    SqliteStore reader(layer);
    say(readUntilTheLast(reader));
  });
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (std::string& outcome : outcomes) {
    threads.emplace_back([&] {
      try {
        outcome = readUntilTheLast(store);
      } catch (const StoreError& error) {
        outcome = error.what();
      }
    });
  }
  std::string written = "ok";
  try {
    for (int i = 1; i <= writes; ++i) {
      store.set(Kind::plain, "n", std::to_string(i));
    }
  } catch (const StoreError& error) {
    written = error.what();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(written, "ok");
  EXPECT_THAT(outcomes, ::testing::Each(std::string("ok")));
  EXPECT_EQ(process.line(), "ok");
  EXPECT_EQ(process.wait(), 0);
}

TEST_F(LayerTest, AFileKeptWithAWriteAheadLogIsTurnedByItsOwnersFirstWrite) {
  // A store writes the file and ends without closing it, its commit in the log alone.
  ChildAs writer(::geteuid(), [this](const ChildAs::Say&) {
    auto* store = new SqliteStore({siteFile, folder + "/store.key"});
    store->set(Kind::plain, "a", "from the log");
    ::_exit(0);
  });
  ASSERT_EQ(writer.wait(), 0);
  ASSERT_TRUE(fs::exists(siteFile + "-wal"));
  ASSERT_NE(readFileAlone(siteFile, "a"), "from the log");

  SqliteStore store(layer);
  EXPECT_EQ(valueOf(store, Kind::plain, "a"), "from the log");
  store.set(Kind::plain, "b", "from the layer");
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(siteFile + journal)) << journal;
  }
  EXPECT_EQ(readFileAlone(siteFile, "a"), "from the log");
  EXPECT_EQ(readFileAlone(siteFile, "b"), "from the layer");
}

TEST_F(LayerTest, KeepsNoSecretsAndOpensNoKeyFile) {
  // Secrets that a store put in the file stay unread through the layer.
  {
    SqliteStore plain({siteFile, folder + "/store.key"});
    plain.set(Kind::secret, "password", "hunter2");
  }
  SqliteStore store(layer);
  try {
    store.set(Kind::secret, "token", "abc");
    ADD_FAILURE() << "a secret was written";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("secrets stay in the user's own store"));
  }
  EXPECT_THROW(store.apply({Write::set(Kind::plain, "a", "1"), Write::set(Kind::secret, "b", "2")}),
               StoreError);
  EXPECT_EQ(valueOf(store, Kind::plain, "a"), "(none)");  // nothing of the batch
  EXPECT_EQ(valueOf(store, Kind::secret, "password"), "(none)");
  EXPECT_TRUE(store.list(Kind::secret, "").empty());
  EXPECT_FALSE(fs::exists(layer.keyFile));
  EXPECT_THAT(store.places(), ElementsAre(std::make_pair(std::string("store"), siteFile)));
}

TEST_F(LayerTest, AMissingLayerReadsAsEmptyMakesNothingAndIsMadeByItsFirstWrite) {
  SqliteStore store(layer);
  EXPECT_FALSE(store.describe().exists);
  store.registerClient("reader");
  EXPECT_EQ(valueOf(store, Kind::plain, "a"), "(none)");
  EXPECT_TRUE(store.list(Kind::plain, "").empty());
  EXPECT_EQ(store.feedEnd(), 0U);
  EXPECT_TRUE(store.changesAfter(0, 10, 20ms).empty());
  EXPECT_EQ(namesIn(folder), std::set<std::string>{});
  EXPECT_FALSE(store.describe().exists);

  store.set(Kind::plain, "a", "1");
  EXPECT_TRUE(store.describe().exists);
  EXPECT_EQ(valueOf(store, Kind::plain, "a"), "1");
  EXPECT_EQ(store.changesAfter(0, 10, 0ms).size(), 1U);
}

}  // namespace
