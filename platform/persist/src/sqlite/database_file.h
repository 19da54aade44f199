// The database file of a durable store: checked before SQLite opens it, and held while it is open.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "owner_files.h"
#include "writer_lock.h"

namespace persist {

/// The database file of a store, made and checked before the first connection of this process
/// opens it, and held until the last one has closed it. Closing any descriptor of a file drops
/// every lock that the process holds on it, SQLite's own included, so nothing but SQLite opens or
/// closes a descriptor of a file that a connection of the process may have open: a file that
/// another DatabaseFile of the process holds is checked by its status alone. Its folder stays
/// open, and SQLite reaches the file and its journals through it.
class DatabaseFile {
 public:
  /// Creates `name` (absolute) and its folders where they are missing, owner-only. Raises
  /// StoreError, leaving the file as it was, unless the folders up to it are safe, the file is
  /// empty or carries a store's header, its journals are this user's regular files, the
  /// rollback journal empty or a writer's, and its lock file is missing or this user's alone.
  ///
  /// A `layer` is a file that its owner writes and everyone reads: made readable by everyone
  /// (0644, folders 0755); it and its journals may be root's as well as this user's; it keeps a
  /// rollback journal, so that a reader needs nothing beside it, and is found in that form or in
  /// the write-ahead form (which only its owner may open, to turn it); it has no lock file.
  DatabaseFile(const std::string& name, bool layer);
  ~DatabaseFile();
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  /// The file's path, for messages.
  const std::string& name() const { return name_; }
  /// The name by which SQLite opens the file: through the open folder, not through its path.
  std::string pinnedName() const;
  /// Whether the file in the folder is still the one that was checked.
  bool isStillThere() const;
  /// Whether the file's path still leads to the one that was checked: false once it, or a folder
  /// above it, was deleted, moved or replaced, so that the next process to open the path would
  /// open another store, or none.
  bool isAtItsName() const;
  /// Syncs the file's folder and every folder above it, once: before the first write that relies
  /// on them is acknowledged, as a run that made them may have failed to sync them. Not to be
  /// called by two threads at once.
  void makeDurable();
  /// The turn of the file's writers, whose lock file beside it is opened on the first call (made
  /// if missing); none for a layer, whose writers are few: SQLite's lock alone orders them. Not
  /// to be called by two threads at once.
  WriterLock* writers();

  /// Whether this is a layer (see the constructor).
  bool layer() const { return layer_; }
  /// Whether this process may write the file: always for a store; for a layer, when it owns the
  /// file. A layer that it may only read is opened read-only.
  bool writable() const { return writable_; }

  /// Notes the log and index beside the file as the ones its connections use: called by each
  /// connection once it has opened them, the first note holds.
  void noteJournals() const noexcept;

 private:
  void removeJournalsOfLostFile() const noexcept;

  /// The log's device and inode and the index's inode.
  struct Journals {
    dev_t device;
    ino_t log;
    ino_t index;
    bool operator!=(const Journals& other) const {
      return device != other.device || log != other.log || index != other.index;
    }
  };

  std::unique_ptr<OwnerFolder> folder_;
  std::string entry_;
  std::string name_;
  bool layer_;
  bool writable_ = true;
  dev_t device_;
  ino_t inode_;
  bool durable_ = false;
  std::unique_ptr<WriterLock> writers_;  // opened by the first write
  mutable std::mutex journalsMutex_;
  mutable std::optional<Journals> journals_;  // the ones the connections use, once noted
};

}  // namespace persist
