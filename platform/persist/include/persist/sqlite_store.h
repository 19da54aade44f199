// SPDX-License-Identifier: MIT
// The durable store: one SQLite database file, secrets encrypted at rest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "persist/persist_export.h"
#include "persist/store.h"

namespace persist {

/// The environment variable naming the file that holds the key of the secrets.
inline constexpr const char* keyFileVariable = "VIMO_KEY_FILE";
/// The environment variable giving how long a write waits for another writer of the store, in
/// milliseconds (1 to 3,600,000; 30,000 unless set).
inline constexpr const char* busyTimeoutVariable = "VIMO_BUSY_TIMEOUT_MS";

/// Where the durable store keeps its files.
struct PERSIST_EXPORT SqliteLocation {
  std::string database;  ///< the database file; its -wal and -shm files lie beside it
  std::string keyFile;   ///< 32 random bytes, made on first use of a secret
  /// A layer of a stack: a file that its owner (an administrator) writes and every user reads,
  /// as files under /etc are. The file and the folders made for it are readable by everyone
  /// (0644 and 0755), never writable by group or others; the file, its folders and its journals
  /// may belong to root as well as to this user. It keeps a rollback journal, removed by each
  /// commit, so that once a write returns the file alone holds the layer; one found with a
  /// write-ahead log is turned on its owner's first open, and refused by a reader. A process that
  /// does not own the file reads it read-only, making nothing beside it; its writes are refused.
  /// Reads of a layer whose file is missing find nothing and make nothing; its first write makes
  /// it. It holds no secrets (a secret's write raises StoreError, its read finds nothing) and has
  /// no key file: `keyFile` is not used.
  bool layer = false;

  /// The settings, else the user's data and configuration folders (XDG rules):
  /// $XDG_DATA_HOME/vimo/attributes.db (~/.local/share/...) and
  /// $XDG_CONFIG_HOME/vimo/secret.key (~/.config/...).
  static SqliteLocation fromEnvironment();
};

/// Keeps attributes in a SQLite database file, WAL journal, each set committed with full sync
/// before it returns, so an acknowledged write survives a crash. Paths and values are byte
/// strings (zero bytes included). Secrets are sealed with XChaCha20-Poly1305 under the key in the
/// key file, a fresh nonce each write and the path as associated data. Folders and files it
/// creates are the owner's alone. Thread-safe, and several processes may share one file; each
/// thread in a call uses a connection of its own, so reads run side by side. Files are opened on
/// the first call, not at construction. Raises StoreError for every file or database failure. A
/// layer (SqliteLocation::layer) differs as its description there says.
class PERSIST_EXPORT SqliteStore final : public Store {
 public:
  /// A commit after which the file has this many bytes free gives them back to the file system,
  /// in a transaction of its own: its failure leaves the free pages for a later commit, and the
  /// writes it followed stored.
  static constexpr std::uint64_t giveBackFrom = 1 << 20;

  explicit SqliteStore(SqliteLocation location);
  ~SqliteStore() override;

  /// Opens the database (creating it and its folder if needed), so a broken location refuses the
  /// registration with a clear error.
  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(Kind kind, const std::string& path, bool& found) override;
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  /// Durable before it returns, as a set is. The removed value's bytes are overwritten in the
  /// file and its log when the removal commits, unless another process is reading or writing the
  /// store at that moment: then when the log is next copied into the file and started again.
  bool remove(Kind kind, const std::string& path) override;
  /// One transaction, in the same group commit as single writes.
  std::size_t apply(const std::vector<Write>& writes) override;
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  /// The feed lives in the attributes themselves: each keeps the position of its newest change,
  /// and a removal is kept for the newest 100,000 positions; so the store grows with its data,
  /// not with its history.
  std::uint64_t feedEnd() override;
  /// Sees the commits of other processes within about 10 ms of the wait, and that the file's name
  /// no longer leads to it as soon; a layer's too, read-only, and a layer's file once it is made.
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  /// ("store", the database file) and ("key file", the key file), absolute; a layer's file
  /// alone.
  std::vector<std::pair<std::string, std::string>> places() override;
  Description describe() override;

  /// Gives every page of the file that holds nothing back to the file system now, and returns the
  /// bytes the store shrank by. The store does so by itself after a commit that leaves at least
  /// giveBackFrom bytes free; this is for those who want the rest too. A store made before
  /// releases gave space back is rebuilt once, which needs room beside it for a copy of what it
  /// holds. Waits, up to the busy timeout, for readers of other processes to let the file shrink;
  /// a reader that stays longer leaves it to shrink at a later commit. Raises StoreError (a full
  /// disk among others), the store keeping all it held; a layer's readers may not compact it.
  std::uint64_t compact() override;

  const SqliteLocation& location() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
