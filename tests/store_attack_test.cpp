// The durable store under attack through the tool: planted links, foreign files, special names,
// keys that are not the store's, a store removed under its writer, and key creation killed at
// random moments. A refused run leaves every file as it was.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/child_process.h"
#include "support/store_folder.h"

namespace {

namespace fs = std::filesystem;
using persist::Kind;
using persist::SqliteLocation;
using persist::SqliteStore;
using persist::StoreError;
using ::testing::HasSubstr;
using vimo_test::Child;
using vimo_test::ChildOptions;
using vimo_test::fileBytes;

// What a folder holds, entry by entry: kind, owner, mode, and the bytes of files or the target
// of links. Links are not followed, fifos not read. The bytes of a -shm file are left out: it is
// an index of the write-ahead log that SQLite refreshes on reading, holding no data of its own; so
// are those of the -lock file, which counts the writers' turns.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by full path, so two snapshots can be compared only when they were taken under the same
  // root name; tests that swap folders put them back before they take the second one.
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // The mode is written in decimal with its file type bits, so a file replaced by a fifo of the
    // same permissions differs as well. A regular file of mode 0600 owned by user 1000 begins with
    // "1000 33152 ".
    std::string what = std::to_string(status.st_uid) + " " + std::to_string(status.st_mode) + " ";
    const std::string name = entry.path().string();
    // lstat described the link itself, so a link is recorded by the text of its target, even a
    // missing one. A planted "-lock" link takes this branch too, and only the bytes of a regular
    // lock file are left out.
    if (S_ISLNK(status.st_mode)) {
      what += fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(status.st_mode) && name.rfind("-shm") == std::string::npos &&
               name.rfind("-lock") == std::string::npos) {
      what += fileBytes(entry.path());
    }
    entries[entry.path()] = what;
  }
  return entries;
}

// The entries of two snapshots that differ, by name, so that a failure stays readable.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  // Finds the entries that are gone or differ. The loop after it adds those found only in `after`,
  // so no name is reported twice.
  for (const auto& [name, what] : before) {
    const auto found = after.find(name);
    if (found == after.end() || found->second != what) {
      names.push_back(name);
    }
  }
  for (const auto& [name, what] : after) {
    if (before.count(name) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

// A failed ASSERT here returns from this helper only: the test is marked as failed, but its caller
// goes on.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  // The mode given to open is cut by the umask and has no effect on a file that exists already, so
  // fchmod sets it exactly afterwards. An existing file is emptied in place and keeps its owner.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(descriptor, 0) << path;
  ASSERT_EQ(::write(descriptor, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(descriptor, mode);
  ::close(descriptor);
}

// A table with the name the store uses, for the case of a foreign database: the name alone must
// not make a file pass as a store when another table and a trigger stand beside it.
constexpr const char* attributesTable =
    "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value BLOB NOT NULL, "
    "PRIMARY KEY (kind, path)) WITHOUT ROWID";

// Leaves at `path` another program's database as a kill would: its journal (of `mode`, DELETE or
// WAL) beside it, holding a transaction in flight or commits not yet checkpointed. Made in
// `work`, copied while the transaction is open.
void leaveInterrupted(const std::string& path, const std::string& mode, const std::string& work) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(work.c_str(), &db), SQLITE_OK);
  // A cache of one page spills the transaction's changes into the file before the commit.
  const std::string setUp = "PRAGMA cache_size=1; PRAGMA journal_mode=" + mode +
                            "; CREATE TABLE notes (text); INSERT INTO notes VALUES ('mine');"
                            " BEGIN; UPDATE notes SET text = zeroblob(20000)";
  // The value of 20000 bytes needs several pages at SQLite's default page size of 4096, more than
  // the cache of one page holds, which is what forces the spill. sqlite3_exec stops at the first
  // statement that fails, so this one check covers the whole set-up.
  EXPECT_EQ(sqlite3_exec(db, setUp.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  // In WAL mode the changes are committed and stay in the log; in DELETE mode the transaction is
  // left open, so its journal is still needed to undo what was spilled.
  if (mode == "WAL") {
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // The copies must be made before the close below: closing rolls back an open transaction and
  // deletes its journal, and the last connection to a WAL database checkpoints the log and removes
  // it. Which of these files exist depends on the mode, hence the test for each.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    if (fs::exists(work + suffix)) {
      // copy_file without options throws if the target exists, so a caller has to unlink the
      // store's file first.
      fs::copy_file(work + suffix, path + suffix);
    }
  }
  sqlite3_close(db);
}

// Starts each test from a store that holds one plain value and one secret, runs the tool on it as
// a child process, and keeps a copy of the key's bytes so that the secret can be checked after the
// key file was replaced or deleted.
class StoreAttackTest : public vimo_test::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    // The store is a local of SetUp, so it is destroyed before a test plants anything or takes a
    // snapshot; from then on the tool works on the files in a process of its own.
    SqliteStore store(location);
    store.set(Kind::plain, "a:/plain", "PLAIN");
    store.set(Kind::secret, "a:/secret", "SECRET");
    // Read only after a secret was stored, when the key file has to be there.
    originalKey = fileBytes(location.keyFile);
  }

  // Runs the tool with the store's settings and `extra` before them.
  int runTool(const std::vector<std::string>& arguments, std::string& output,
              const std::string& input = "", const std::vector<std::string>& extra = {}) {
    ChildOptions options = settings();
    // Put at the front so that an entry such as "VIMO_STORE=" is met before a setting of the same
    // name from the fixture.
    options.environment.insert(options.environment.begin(), extra.begin(), extra.end());
    options.input = input;
    std::vector<std::string> command{VIMO_TOOL_FILE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Child tool(command, options);
    // The output is read to its end before the exit status is collected, so a tool with much to
    // print is not left blocked while the test waits for it.
    output = tool.readAll();
    return vimo_test::exitCode(tool.wait());
  }

  // The secret the fixture stored, read with the original key from a file of its own.
  std::string storedSecret() {
    const std::string key = folder + "/restored.key";
    // The key goes to a new file in the fixture's folder, so this must be called after the last
    // snapshot is compared, or "restored.key" would count as a change.
    writeFile(key, originalKey);
    SqliteStore store({location.database, key});
    bool found = false;
    std::string value = store.get(Kind::secret, "a:/secret", found);
    // Starts as true, so the check below passes only if the store itself reports "a:/new" as
    // absent. That is the name the set-secret runs of the table try to write.
    bool added = true;
    store.get(Kind::secret, "a:/new", added);
    EXPECT_FALSE(added) << "a refused run stored a secret";
    return value;
  }

  std::string elsewhere(const char* name) const { return folder + "/" + name; }

  // The bytes of the key as SetUp left them, held in memory because the cases overwrite, unlink or
  // replace the file itself.
  std::string originalKey;
};

// The files an attack plants among: the fixture's folder, store and key.
struct Scene {
  std::string folder;
  persist::SqliteLocation location;
  std::string data() const { return folder + "/data"; }
  std::string config() const { return folder + "/config"; }
  std::string elsewhere(const char* name) const { return folder + "/" + name; }
  std::string lock() const { return location.database + "-lock"; }
  // Changes the database directly, past the store's own code, to make states that the store would
  // not write itself.
  void sql(const std::string& statements) const {
    vimo_test::runSql(location.database, statements);
  }
};

// One row of the table of refusals: what to plant, which command to run on it, and how that run
// must end.
struct Attack {
  const char* name;
  // May be null when the arguments alone cause the refusal, as with an empty --store.
  std::function<void(const Scene&)> plant;
  std::vector<std::string> arguments;
  // Here 4 is a refusal by the store, whose report must be exactly one line, and 2 is an error in
  // the usage.
  int exitCode;
  std::string message;
  bool keyAttack;  // the store is left in place, so its secret must still open with its key
};

// The old key has to go first, since symlink, mkdir and mkfifo all fail on a name that exists.
// Their results are not checked here; a plant that failed shows as a missing message in the case
// that needed it.
void replaceKey(const std::string& keyFile, const std::function<void()>& make) {
  ::unlink(keyFile.c_str());
  make();
}

// Cuts the stored secret to its first `bytes` bytes.
std::function<void(const Scene&)> secretCutTo(int bytes) {
  return [bytes](const Scene& t) {
    t.sql("UPDATE attributes SET value = substr(value, 1, " + std::to_string(bytes) +
          ") WHERE kind = 1");
  };
}

// Writes `byte` at `offset` of the store's file, in place.
std::function<void(const Scene&)> storeByteSetTo(std::streamoff offset, char byte) {
  return [offset, byte](const Scene& t) {
    std::fstream file(t.location.database, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file.put(byte);
  };
}

using StoreAttacks = StoreAttackTest;

// A link to folders not made yet, as a user's link to where their stores will be: the store is
// made there, its folders with it, however the link's target is spelt.
TEST_F(StoreAttacks, ALinkToFoldersNotMadeYetLeadsTheStoreThere) {
  for (const char* target : {"later", "later/", "./later//"}) {
    SCOPED_TRACE(target);
    TearDown();
    SetUp();
    ASSERT_EQ(::symlink(target, elsewhere("link").c_str()), 0);
    std::string output;
    EXPECT_EQ(
        runTool({"--store", elsewhere("link/data/attributes.db"), "set", "a:/new", "v"}, output), 0)
        << output;
    struct stat status {};
    EXPECT_EQ(::stat(elsewhere("later/data/attributes.db").c_str(), &status), 0);
  }
}

// A link on the way to the store is followed only from a folder that no other user can change: in
// one that others may write, or in a sticky one where the link is another user's, they could make
// it lead the store wherever they chose.
TEST_F(StoreAttacks, ALinkAboveTheStoreIsFollowedOnlyFromAFolderNoOneElseCanChange) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* holder;
    mode_t mode;
    bool othersLink;  // the link belongs to another user (root only can make one)
    bool refused;
  } cases[] = {
      {"open", 0777, false, true},          {"group", 0770, false, true},
      {"sticky-theirs", 01777, true, true}, {"sticky-ours", 01777, false, false},
      {"owner-only", 0700, false, false},
  };
  for (const auto& with : cases) {
    SCOPED_TRACE(with.holder);
    if (with.othersLink && !root) {
      continue;
    }
    TearDown();
    SetUp();
    const std::string holder = elsewhere(with.holder);
    ASSERT_EQ(::mkdir(holder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(holder.c_str(), with.mode), 0);
    ASSERT_EQ(::symlink(folder.c_str(), (holder + "/link").c_str()), 0);
    if (with.othersLink) {
      ASSERT_EQ(::lchown((holder + "/link").c_str(), 4242, 4242), 0);
    }
    const std::string store = holder + "/link/data/attributes.db";
    const auto before = snapshot(folder);
    std::string output;
    const int code = runTool({"--store", store, "set", "a:/new", "v"}, output);
    if (with.refused) {
      EXPECT_EQ(code, 4) << output;
      EXPECT_THAT(output, HasSubstr("the folder " + holder + " above the store " + store +
                                    " is writable by other users"));
      EXPECT_THAT(changes(before, snapshot(folder)), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(code, 0) << output;
    }
  }
}

TEST_F(StoreAttacks, EachIsRefusedClearlyAndChangesNothing) {
  const bool root = ::geteuid() == 0;
  const std::string otherKey(32, '\x5a');
  const std::vector<std::string> setSecret{"set-secret", "a:/new"};
  const std::vector<std::string> getSecret{"get-secret", "a:/secret"};
  const std::vector<std::string> get{"get", "a:/plain"};
  const std::vector<std::string> set{"set", "a:/new", "v"};
  const Attack attacks[] = {
      // Longer than a nonce, shorter than a nonce and a tag: too short to be opened at all.
      {"secret cut to 24 bytes", secretCutTo(24), getSecret, 4, "damaged (too short to decrypt)",
       false},
      {"secret cut to 39 bytes", secretCutTo(39), getSecret, 4, "damaged (too short to decrypt)",
       false},
      {"key is a link to a missing file",
       [](const Scene& t) {
         replaceKey(t.location.keyFile,
                    [&] { ::symlink(t.elsewhere("nowhere").c_str(), t.location.keyFile.c_str()); });
       },
       setSecret, 4, "secret.key is a symbolic link", true},
      {"key is a link to a missing file, the store without secrets",
       [](const Scene& t) {
         t.sql("DELETE FROM attributes WHERE kind = 1; DELETE FROM settings");
         replaceKey(t.location.keyFile,
                    [&] { ::symlink(t.elsewhere("nowhere").c_str(), t.location.keyFile.c_str()); });
       },
       setSecret, 4, "secret.key is a symbolic link", false},
      {"key is a link to another file",
       [&](const Scene& t) {
         writeFile(t.elsewhere("victim"), otherKey);
         replaceKey(t.location.keyFile,
                    [&] { ::symlink(t.elsewhere("victim").c_str(), t.location.keyFile.c_str()); });
       },
       getSecret, 4, "secret.key is a symbolic link", true},
      {"key is a folder",
       [](const Scene& t) {
         replaceKey(t.location.keyFile, [&] { ::mkdir(t.location.keyFile.c_str(), 0700); });
       },
       getSecret, 4, "secret.key is not a regular file", true},
      {"key is a fifo",
       [](const Scene& t) {
         replaceKey(t.location.keyFile, [&] { ::mkfifo(t.location.keyFile.c_str(), 0600); });
       },
       setSecret, 4, "secret.key is not a regular file", true},
      {"key too short", [](const Scene& t) { writeFile(t.location.keyFile, std::string(31, 'k')); },
       getSecret, 4, "secret.key does not hold exactly 32 bytes", true},
      {"key too long", [](const Scene& t) { writeFile(t.location.keyFile, std::string(33, 'k')); },
       setSecret, 4, "secret.key does not hold exactly 32 bytes", true},
      {"key open to others", [](const Scene& t) { ::chmod(t.location.keyFile.c_str(), 0644); },
       getSecret, 4, "secret.key is open to group or others (mode 0644)", true},
      {"key folder writable by others", [](const Scene& t) { ::chmod(t.config().c_str(), 0777); },
       setSecret, 4, "config of the key file is writable by other users (mode 0777)", true},
      {"key folder writable by its group",
       [](const Scene& t) { ::chmod(t.config().c_str(), 0770); }, setSecret, 4,
       "config of the key file is writable by other users (mode 0770)", true},
      {"key readable by its group",
       [](const Scene& t) { ::chmod(t.location.keyFile.c_str(), 0640); }, getSecret, 4,
       "secret.key is open to group or others (mode 0640)", true},
      {"key deleted while the store holds secrets, read",
       [](const Scene& t) { ::unlink(t.location.keyFile.c_str()); }, getSecret, 4,
       "secret.key is missing", true},
      {"key deleted while the store holds secrets, write",
       [](const Scene& t) { ::unlink(t.location.keyFile.c_str()); }, setSecret, 4,
       "secret.key is missing", true},
      {"key of another store, read",
       [&](const Scene& t) { writeFile(t.location.keyFile, otherKey); }, getSecret, 4,
       "secret.key belongs to another store", true},
      {"key of another store, write",
       [&](const Scene& t) { writeFile(t.location.keyFile, otherKey); }, setSecret, 4,
       "secret.key belongs to another store", true},
      {"key of another store, unmarked store",
       [&](const Scene& t) {
         vimo_test::toOlderLayout(t.location.database, 0);
         writeFile(t.location.keyFile, otherKey);
       },
       setSecret, 4, "secret.key belongs to another store", false},
      {"key deleted, unmarked store",
       [](const Scene& t) {
         vimo_test::toOlderLayout(t.location.database, 0);
         ::unlink(t.location.keyFile.c_str());
       },
       setSecret, 4, "secret.key is missing", false},
      {"store is a link to another file",
       [](const Scene& t) {
         writeFile(t.elsewhere("victim"), "another user's file");
         ::unlink(t.location.database.c_str());
         ::symlink(t.elsewhere("victim").c_str(), t.location.database.c_str());
       },
       set, 4, "attributes.db is a symbolic link", false},
      {"store is a link to a missing file",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         ::symlink(t.elsewhere("nowhere.db").c_str(), t.location.database.c_str());
       },
       set, 4, "attributes.db is a symbolic link", false},
      {"journal is a link to another file",
       [](const Scene& t) {
         writeFile(t.elsewhere("victim"), "another user's file");
         ::symlink(t.elsewhere("victim").c_str(), (t.location.database + "-wal").c_str());
       },
       set, 4, "attributes.db-wal is a symbolic link", false},
      {"journal of the rollback kind is a planted link",
       [](const Scene& t) {
         writeFile(t.elsewhere("victim"), "another user's file");
         ::symlink(t.elsewhere("victim").c_str(), (t.location.database + "-journal").c_str());
       },
       get, 4, "attributes.db-journal is a symbolic link", false},
      {"journal of the rollback kind is a fifo",
       [](const Scene& t) { ::mkfifo((t.location.database + "-journal").c_str(), 0600); }, get, 4,
       "attributes.db-journal is not a regular file", false},
      {"lock file is a link to another file",
       [](const Scene& t) {
         writeFile(t.elsewhere("victim"), "another user's file");
         ::unlink(t.lock().c_str());
         ::symlink(t.elsewhere("victim").c_str(), t.lock().c_str());
       },
       set, 4, "attributes.db-lock is a symbolic link", false},
      {"lock file is a link to a missing file",
       [](const Scene& t) {
         ::unlink(t.lock().c_str());
         ::symlink(t.elsewhere("nowhere").c_str(), t.lock().c_str());
       },
       get, 4, "attributes.db-lock is a symbolic link", false},
      {"lock file is a folder",
       [](const Scene& t) {
         ::unlink(t.lock().c_str());
         ::mkdir(t.lock().c_str(), 0700);
       },
       set, 4, "attributes.db-lock is not a regular file", false},
      {"lock file is a fifo",
       [](const Scene& t) {
         ::unlink(t.lock().c_str());
         ::mkfifo(t.lock().c_str(), 0600);
       },
       set, 4, "attributes.db-lock is not a regular file", false},
      {"lock file writable by others", [](const Scene& t) { ::chmod(t.lock().c_str(), 0666); }, set,
       4, "attributes.db-lock is writable by group or others (mode 0666)", false},
      {"lock file writable by its group", [](const Scene& t) { ::chmod(t.lock().c_str(), 0620); },
       get, 4, "attributes.db-lock is writable by group or others (mode 0620)", false},
      {"store writable by others",
       [](const Scene& t) { ::chmod(t.location.database.c_str(), 0666); }, set, 4,
       "attributes.db is writable by group or others (mode 0666)", false},
      {"store is a folder",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         ::mkdir(t.location.database.c_str(), 0700);
       },
       get, 4, "attributes.db is not a regular file", false},
      {"store is a fifo",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         ::mkfifo(t.location.database.c_str(), 0600);
       },
       get, 4, "attributes.db is not a regular file", false},
      {"store folder writable by others", [](const Scene& t) { ::chmod(t.data().c_str(), 0777); },
       set, 4, "data of the store is writable by other users (mode 0777)", false},
      {"store folder writable by its group",
       [](const Scene& t) { ::chmod(t.data().c_str(), 0770); }, get, 4,
       "data of the store is writable by other users (mode 0770)", false},
      {"folder above the store writable by others",
       [](const Scene& t) { ::chmod(t.folder.c_str(), 0777); }, set, 4, " above the store ", false},
      {"store folder is a link to another folder",
       [](const Scene& t) {
         fs::rename(t.data(), t.elsewhere("moved"));
         ::mkdir(t.elsewhere("target").c_str(), 0700);
         ::symlink(t.elsewhere("target").c_str(), t.data().c_str());
       },
       set, 4, "data of the store is a symbolic link", false},
      {"store marked as ours whose tables are not a store's",
       [](const Scene& t) { t.sql("CREATE TABLE extra (x)"); }, get, 4,
       "carries the mark of a store but not its tables", false},
      {"foreign database with a table of our name and a trigger",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         vimo_test::runSql(t.location.database,
                           std::string(attributesTable) +
                               "; CREATE TABLE log (x); CREATE TRIGGER logged AFTER INSERT ON "
                               "attributes BEGIN INSERT INTO log VALUES (1); END");
       },
       set, 4, "another program's database; it was left as it was", false},
      {"foreign database in the middle of a transaction (a hot journal)",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         leaveInterrupted(t.location.database, "DELETE", t.elsewhere("copy"));
       },
       get, 4, "another program's database; it was left as it was", false},
      {"foreign database in the middle of a transaction, its header saying write-ahead log",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         leaveInterrupted(t.location.database, "DELETE", t.elsewhere("copy"));
         std::fstream file(t.location.database, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(18);
         file.write("\2\2", 2);  // the read and write versions of a database with a log
       },
       get, 4, "the rollback journal of an unfinished transaction; it was left as it was", false},
      {"foreign database with a write-ahead log left by a killed program",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         leaveInterrupted(t.location.database, "WAL", t.elsewhere("copy"));
       },
       set, 4, "another program's database; it was left as it was", false},
      {"foreign database with tables of its own",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         vimo_test::runSql(t.location.database,
                           "CREATE TABLE notes (text); INSERT INTO notes VALUES ('mine')");
       },
       get, 4, "another program's database; it was left as it was", false},
      {"file shorter than a header that starts as a database's does",
       [](const Scene& t) {
         ::unlink(t.location.database.c_str());
         writeFile(t.location.database,
                   std::string("SQLite format 3\0", 16) + std::string(80, '\0'));
       },
       get, 4, "it is not a database; it was left as it was", false},
      // A store always has the read and write versions of a database with a write-ahead log (2).
      {"store whose header has another read version", storeByteSetTo(19, '\1'), get, 4,
       "another program's database; it was left as it was", false},
      {"store whose header has another write version", storeByteSetTo(18, '\1'), get, 4,
       "another program's database; it was left as it was", false},
      {"foreign database marked by another program",
       [](const Scene& t) { t.sql("PRAGMA application_id=42"); }, get, 4,
       "another program's database", false},
      {"store of a newer release", [](const Scene& t) { t.sql("PRAGMA user_version=5"); }, set, 4,
       "made by a newer release (layout version 5", false},
      {"empty --store",
       nullptr,
       {"--store", "", "get", "a:/plain"},
       2,
       "--store was given an empty SETTING",
       false},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    TearDown();
    SetUp();
    if (attack.plant) {
      attack.plant(Scene{folder, location});
    }
    const auto before = snapshot(folder);
    std::string output;
    EXPECT_EQ(runTool(attack.arguments, output, "NEW-SECRET\n"), attack.exitCode) << output;
    EXPECT_THAT(output, HasSubstr(attack.message));
    if (attack.exitCode == 4) {
      EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
    EXPECT_THAT(changes(before, snapshot(folder)), ::testing::IsEmpty());
    if (attack.keyAttack) {
      EXPECT_EQ(storedSecret(), "SECRET");
    }
  }
  if (root) {
    // Another owner's files can be planted only by root; as another user the table above
    // covers all but these.
    const struct {
      bool key;  // the key file, else the store's file with the suffix
      const char* suffix;
      const std::vector<std::string>& arguments;
    } others[] = {{true, "", getSecret}, {false, "", get}, {false, "-lock", set}};
    for (const auto& other : others) {
      TearDown();
      SetUp();
      const std::string file = (other.key ? location.keyFile : location.database) + other.suffix;
      SCOPED_TRACE(file);
      ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
      const auto before = snapshot(folder);
      std::string output;
      EXPECT_EQ(runTool(other.arguments, output), 4);
      EXPECT_THAT(output,
                  HasSubstr(fs::path(file).filename().string() + " is not owned by this user"));
      EXPECT_THAT(changes(before, snapshot(folder)), ::testing::IsEmpty());
    }
    ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    ::chmod(folder.c_str(), 0755);
    std::string output;
    EXPECT_EQ(runTool({"--store", folder + "/new.db", "set", "a:/x", "y"}, output), 4);
    EXPECT_THAT(output, HasSubstr(" belongs to another user"));
  }
}

// The fixture's store was opened and closed in this process. Another program's database written
// over its file in place (the same file, so the same inode), in the middle of a transaction, is
// refused by the next store that opens it here, as a new process would refuse it.
TEST_F(StoreAttackTest, AStoreOpenedAgainInTheProcessIsCheckedAgain) {
  const std::string foreign = elsewhere("foreign.db");
  leaveInterrupted(foreign, "DELETE", elsewhere("work.db"));
  writeFile(location.database, fileBytes(foreign));
  writeFile(location.database + "-journal", fileBytes(foreign + "-journal"));
  const auto before = snapshot(folder);
  SqliteStore store(location);
  bool found = false;
  try {
    store.get(Kind::plain, "a:/plain", found);
    ADD_FAILURE() << "another program's database was read";
  } catch (const StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("another program's database; it was left as it was"));
  }
  EXPECT_THAT(changes(before, snapshot(folder)), ::testing::IsEmpty());
}

TEST_F(StoreAttackTest, AnEmptySettingIsAUsageError) {
  for (const std::string variable : {"VIMO_STORE", "VIMO_KEY_FILE"}) {
    std::string output;
    // The fixture's store and key are in order, so falling back to them would print the secret and
    // return 0; an empty variable must stop the run instead.
    EXPECT_EQ(runTool({"get-secret", "a:/secret"}, output, "", {variable + "="}), 2);
    EXPECT_THAT(output, HasSubstr(variable + " is set but empty"));
  }
}

TEST_F(StoreAttackTest, ABusyTimeoutThatIsNoNumberOfMillisecondsInRangeIsRefused) {
  const std::string variable = persist::busyTimeoutVariable;
  // Besides text that is no plain number, the list holds the values just outside the range, 0 and
  // 3600001, and one of twenty digits that is too large for 64 bits, which must be refused and not
  // wrap into the range.
  for (const std::string value : {"", "0", "-1", "12ms", " 5", "3600001", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    const auto before = snapshot(folder);
    std::string output;
    EXPECT_EQ(runTool({"set", "a:/new", "v"}, output, "", {variable + "=" + value}), 4);
    EXPECT_THAT(output, HasSubstr(variable +
                                  " must be a number of milliseconds from 1 to 3600000, "
                                  "not '" +
                                  value + "'"));
    EXPECT_THAT(changes(before, snapshot(folder)), ::testing::IsEmpty());
  }
  // The two ends of the range are themselves accepted.
  for (const std::string value : {"1", "3600000"}) {
    std::string output;
    EXPECT_EQ(runTool({"get", "a:/plain"}, output, "", {variable + "=" + value}), 0) << value;
    EXPECT_EQ(output, "PLAIN\n");
  }
}

TEST_F(StoreAttackTest, AControlByteInAPathIsEscapedAndTheErrorStaysOneLine) {
  const std::string odd = folder + "/bad\nname";
  // The umask cuts the mode given to mkdir, so chmod sets it again. The folder is open to others
  // only to provoke an error that quotes its path.
  ASSERT_EQ(::mkdir(odd.c_str(), 0777), 0);
  ::chmod(odd.c_str(), 0777);
  std::string output;
  EXPECT_EQ(runTool({"--store", odd + "/attributes.db", "set", "a:/plain", "v"}, output), 4);
  // The newline in the name is byte 0x0a and has to be printed as the four characters \x0a, so the
  // single line break counted below is the one that ends the message.
  EXPECT_THAT(output, HasSubstr("/bad\\x0aname of the store is writable by other users"));
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

TEST_F(StoreAttackTest, SpecialNamesAreOrdinaryFilesInTheWorkingFolder) {
  const std::string work = folder + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  // To SQLite ":memory:" means a database in memory, and a name that begins with "file:" may be
  // read as a URI with parameters. Here each must be taken as the literal name of a file.
  for (const std::string name : {":memory:", "file:notes.db", "file:notes.db?mode=memory"}) {
    SCOPED_TRACE(name);
    ChildOptions options = settings();
    // The names are relative, so the tool has to run in this folder for them to be looked up
    // there.
    options.folder = work;
    // The value is set by one process and read by another, so a database held in memory would be
    // gone by the second run and "kept" would not be printed.
    for (const auto& [arguments, printed] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--store", name, "set", "a:/x", "kept"}, ""},
             {{"--store", name, "get", "a:/x"}, "kept\n"}}) {
      std::vector<std::string> command{VIMO_TOOL_FILE};
      command.insert(command.end(), arguments.begin(), arguments.end());
      Child tool(command, options);
      EXPECT_EQ(tool.readAll(), printed);
      EXPECT_EQ(vimo_test::exitCode(tool.wait()), 0);
    }
    EXPECT_EQ(vimo_test::fileMode(work + "/" + name), 0600u);
  }
  // This is the file that "file:notes.db" would have made if it had been read as a URI.
  EXPECT_FALSE(fs::exists(work + "/notes.db"));
}

TEST_F(StoreAttackTest, AStickyFolderServesTheKeyButNotTheStore) {
  const std::string shared = folder + "/shared";
  // Made private first; the chmod then gives it the exact mode 1777, which the umask would
  // otherwise cut.
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ::chmod(shared.c_str(), 01777);
  writeFile(elsewhere("victim"), "untouched");
  const std::string key = shared + "/secret.key";
  // Names that a temporary or lock file beside the key might plausibly have. If the tool wrote to
  // one of them by following the link, the content of "victim" would change.
  for (const char* planted : {".new", ".tmp", ".XXXXXX", "~", ".lock"}) {
    ::symlink(elsewhere("victim").c_str(), (key + planted).c_str());
  }
  // The key is made and read there: its name cannot be taken over in a sticky folder.
  const std::vector<std::string> fresh{"VIMO_STORE=" + folder + "/fresh/attributes.db",
                                       "VIMO_KEY_FILE=" + key};
  std::string output;
  EXPECT_EQ(runTool({"set-secret", "a:/s"}, output, "beside a shared key", fresh), 0) << output;
  EXPECT_EQ(runTool({"get-secret", "a:/s"}, output, "", fresh), 0);
  EXPECT_EQ(output, "beside a shared key\n");
  EXPECT_EQ(fileBytes(elsewhere("victim")), "untouched");
  // The length shows that the key was written whole at its own name in the shared folder.
  EXPECT_EQ(fileBytes(key).size(), 32u);
  // The store is not: SQLite makes its journals by name, so one planted there would be used.
  EXPECT_EQ(runTool({"--store", shared + "/attributes.db", "set", "a:/x", "y"}, output), 4);
  EXPECT_THAT(output, HasSubstr("shared of the store is writable by other users (mode 1777)"));
  // The refusal must come before the database is created, not after.
  EXPECT_FALSE(fs::exists(shared + "/attributes.db"));
}

TEST_F(StoreAttackTest, AStoreRemovedOrMovedUnderAWriterFailsItsWrites) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    TearDown();
    SetUp();
    // This object stays open while its file is taken away. On POSIX an open file outlives its
    // name, so writes could go on succeeding into a file that nobody can find at that path.
    SqliteStore store(location);
    EXPECT_TRUE(store.set(Kind::plain, "a:/x", "before"));
    if (moved) {
      // The file keeps its content under another name here, so checking only that it still has a
      // link would not notice; the store has to compare it with what its path leads to.
      ASSERT_EQ(::rename(location.database.c_str(), elsewhere("moved.db").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(location.database.c_str()), 0);
    }
    // The third write repeats the first kind after two failures: a failed write must not lead the
    // store to start a new file at the path and report success.
    for (const Kind kind : {Kind::plain, Kind::secret, Kind::plain}) {
      try {
        store.set(kind, "a:/x", "lost");
        ADD_FAILURE() << "a write to a removed store was acknowledged";
      } catch (const StoreError& error) {
        EXPECT_THAT(error.what(), HasSubstr("was moved or deleted while in use"));
      }
    }
  }
}

// Another user, played by a preloaded library, swaps the store's folder for one of their own just
// as the first write opens the lock file, with a link where the lock file would be: the store
// reaches its files through the folder it checked, so the write lands there, and the folder put
// in its place is left as it was.
TEST_F(StoreAttackTest, AFolderSwappedAsTheLockFileOpensIsLeftAsItWas) {
#ifdef VIMO_SANITIZED
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer's runtime";
#endif
  const std::string data = folder + "/data";
  const std::string planted = folder + "/planted";
  ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
  writeFile(elsewhere("victim"), "untouched");
  ASSERT_EQ(::symlink(elsewhere("victim").c_str(), (planted + "/attributes.db-lock").c_str()), 0);
  // Taken before the run and under the name `planted`, the name that this folder must have again
  // when it is compared.
  const auto before = snapshot(planted);
  std::string output;
  EXPECT_EQ(runTool({"set", "a:/swapped", "landed"}, output, "",
                    {"LD_PRELOAD=" SWAP_FIRST_SHIM_FILE, "VIMO_SWAP_BEFORE_NAME=attributes.db-lock",
                     "VIMO_SWAP_FOLDER=" + data, "VIMO_SWAP_WITH=" + planted}),
            0)
      << output;
  // Exchanges the two folders in one step, which gives both their own names again. Had the library
  // made no swap, this call would make one, and the comparison below would find the store's files
  // under `planted`.
  ASSERT_EQ(::renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, planted.c_str(), RENAME_EXCHANGE), 0)
      << "the folders were not swapped";
  EXPECT_THAT(changes(before, snapshot(planted)), ::testing::IsEmpty());
  EXPECT_EQ(fileBytes(elsewhere("victim")), "untouched");
  // Opened only now that the real folder is back in its place, so the value is read from the
  // folder that the run had checked at its start.
  SqliteStore store(location);
  bool found = false;
  EXPECT_EQ(store.get(Kind::plain, "a:/swapped", found), "landed");
}

// Whether files in `folder` can be made without a name, so that a key being made has none.
bool unnamedFiles(const std::string& folder) {
  // O_TMPFILE needs support from the filesystem, so it is tried on the folder in question and not
  // assumed from the system.
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (descriptor >= 0) {
    ::close(descriptor);
  }
  // Giving such a file its name afterwards is commonly done through its entry in /proc/self/fd, so
  // that folder must be reachable too. The descriptor is closed by now and serves only as the
  // result of the open.
  return descriptor >= 0 && ::access("/proc/self/fd", X_OK) == 0;
}

TEST_F(StoreAttackTest, KeyCreationKilledAtAnyMomentLeavesNothingToTripOver) {
  // Where files cannot be made without a name, a killed run may leave a temporary one behind, so
  // the check for stray files applies only when this is true.
  const bool strict = unnamedFiles(folder);
  // A fixed seed gives the same series of pauses in every run, though the point the tool has
  // reached after each pause still varies with the machine.
  std::mt19937 random(20261222);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TearDown();
    vimo_test::StoreFolderTest::SetUp();  // no store and no key yet
    {
      ChildOptions options = settings();
      // The number of the round makes the value unique, so the check at the end cannot be met by
      // anything but this round's secret.
      options.input = "secret " + std::to_string(round);
      Child tool({VIMO_TOOL_FILE, "set-secret", "a:/s"}, options);
      // From 0 to 8 milliseconds, so the kill may fall before the tool has made anything, in the
      // middle of its work, or after it has finished.
      const timespec pause{0, std::uniform_int_distribution<long>(0, 8'000'000)(random)};
      ::nanosleep(&pause, nullptr);
      tool.kill();
      // The process must be gone before its files are looked at, or they could still change
      // between the checks.
      tool.wait();
    }
    const bool keyMade = fs::exists(location.keyFile);
    if (keyMade) {
      // If the key has its name at all, it must be complete; a partial one would make each later
      // run fail on its length.
      EXPECT_EQ(fileBytes(location.keyFile).size(), 32u);
    }
    if (strict && fs::exists(folder + "/config")) {
      for (const auto& entry : fs::directory_iterator(folder + "/config")) {
        EXPECT_EQ(entry.path(), location.keyFile) << "a stray file";
      }
    }
    // Counted before the next run adds a secret of its own, so the result is at most "1". It stays
    // empty when the kill came before the database was made.
    const std::string secrets = fs::exists(location.database)
                                    ? query("SELECT count(*) FROM attributes WHERE kind = 1")
                                    : "";
    if (!keyMade) {
      // A stored secret without a key could never be read again, so the key has to be in place
      // before the secret is committed.
      EXPECT_THAT(secrets, ::testing::AnyOf("", "0"));
    }
    std::string output;
    // Whatever the kill left behind, the next run must work without repair, making the key if
    // there is none and using it if there is.
    EXPECT_EQ(runTool({"set-secret", "a:/t"}, output, "later"), 0) << output;
    EXPECT_EQ(runTool({"get-secret", "a:/t"}, output), 0) << output;
    EXPECT_EQ(output, "later\n");
    // A secret that was committed before the kill must still open, which also shows that the run
    // above kept the existing key.
    if (secrets == "1") {
      EXPECT_EQ(runTool({"get-secret", "a:/s"}, output), 0) << output;
      EXPECT_EQ(output, "secret " + std::to_string(round) + "\n");
    }
  }
}

}  // namespace

namespace {

// Another user, who owns a folder above the store and the key, swaps the folder that holds them
// with a folder of their own, again and again, while the victim opens the store afresh, reads,
// and writes plain values and secrets. The store must refuse to work below such a folder, and no
// read or write of the victim may reach the attacker's folder.
TEST(AncestorSwap, NoReadOrWriteOfTheVictimReachesTheFolderOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to act as a second user";
  }
  // The number only has to differ from root's; no account is needed for it.
  constexpr uid_t attacker = 4242;
  std::string base = ::testing::TempDir() + "vimo-swap-XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  ::chmod(base.c_str(), 0755);
  // `base` stays with root and only `shared` is given away, so the refusal has to come from
  // checking a folder further up and not just the one that holds the store.
  const std::string shared = base + "/shared";
  const std::string victimFolder = shared + "/victim";
  const std::string attackerFolder = shared + "/attacker";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  const SqliteLocation victim{victimFolder + "/attributes.db", victimFolder + "/secret.key"};
  const SqliteLocation planted{attackerFolder + "/attributes.db", attackerFolder + "/secret.key"};
  // Both folders get a complete store with its own matching key, so after a swap the wrong one
  // would open without any error and only the value read would tell them apart. The store makes
  // the folders itself, as only `shared` exists so far.
  for (const auto& [location, value] : {std::pair{victim, "victim"}, {planted, "ATTACKER"}}) {
    SqliteStore store(location);
    store.set(Kind::plain, "a:/x", value);
    store.set(Kind::secret, "a:/s", value);
  }
  // The attacker's folder as the old key rule let it pass: sticky, writable by all.
  for (const auto& entry : fs::directory_iterator(attackerFolder)) {
    ASSERT_EQ(::chown(entry.path().c_str(), attacker, attacker), 0);
  }
  ASSERT_EQ(::chown(attackerFolder.c_str(), attacker, attacker), 0);
  ::chmod(attackerFolder.c_str(), 01777);
  // Owning `shared` is enough to rename the folders in it, even the victim's, which belongs to
  // root.
  ASSERT_EQ(::chown(shared.c_str(), attacker, attacker), 0);
  const auto plantedBefore = snapshot(attackerFolder);

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // The group has to be changed first, since the process may no longer change it once it has
    // given up root. The child leaves by _exit throughout, so it does not run the test framework's
    // own ending.
    if (::setgid(attacker) != 0 || ::setuid(attacker) != 0) {
      ::_exit(1);
    }
    // Only a limit in case the parent dies; normally the child is killed once the loop of 1.5
    // seconds below is over.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      ::renameat2(AT_FDCWD, victimFolder.c_str(), AT_FDCWD, attackerFolder.c_str(),
                  RENAME_EXCHANGE);
    }
    ::_exit(0);
  }
  int rounds = 0;
  int refused = 0;
  int attackerValues = 0;
  std::string refusal;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (; std::chrono::steady_clock::now() < end; ++rounds) {
    try {
      // Opened anew in each round, so the checks on the folders are made again while the swaps go
      // on.
      SqliteStore store(victim);
      bool found = false;
      for (const Kind kind : {Kind::plain, Kind::secret}) {
        // The comparison adds 1 for each value that came from the other store and 0 otherwise,
        // including when nothing was found.
        attackerValues +=
            store.get(kind, kind == Kind::plain ? "a:/x" : "a:/s", found) == "ATTACKER";
        // The name carries the round, so a write that landed in the wrong folder would change the
        // database there and show in the last snapshot.
        store.set(kind, "a:/written" + std::to_string(rounds), "victim " + std::to_string(rounds));
      }
    } catch (const StoreError& error) {
      // The first refusal leaves the try block, so a round counts at most once and `refused` can
      // be compared with `rounds`.
      ++refused;
      refusal = error.what();
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  struct stat status {};
  ASSERT_EQ(::stat(victimFolder.c_str(), &status), 0);
  // The kill may come after an odd number of swaps. The victim's own folder belongs to root, so
  // the other owner at its path means that the names are crossed, and one more exchange makes them
  // match the first snapshot.
  if (status.st_uid == attacker) {
    ASSERT_EQ(::renameat2(AT_FDCWD, victimFolder.c_str(), AT_FDCWD, attackerFolder.c_str(),
                          RENAME_EXCHANGE),
              0);
  }

  EXPECT_EQ(attackerValues, 0) << "reads of the victim returned the attacker's values";
  EXPECT_THAT(changes(plantedBefore, snapshot(attackerFolder)), ::testing::IsEmpty())
      << "the victim wrote into the attacker's folder";
  // No round may get through, not even one that happened to find the right folder in place: the
  // store has to refuse because of who owns `shared`, and not because it noticed a swap.
  EXPECT_EQ(refused, rounds);
  EXPECT_THAT(refusal, HasSubstr("/shared above the store"));
  EXPECT_THAT(refusal, HasSubstr("belongs to another user"));
  // The overload with an error code does not throw, so trouble in the clean-up does not fail the
  // test.
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

}  // namespace
