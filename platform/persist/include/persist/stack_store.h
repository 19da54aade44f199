// SPDX-License-Identifier: MIT
// Layers: the user's store stacked over stores that an administrator or a fleet writes, as a
// profile lists them; reads fall through, a lock in a layer wins, writes go to the user's store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/persist_export.h"
#include "persist/store.h"

namespace persist {

class Schemas;

/// The environment variable naming the profile.
inline constexpr const char* profileVariable = "VIMO_PROFILE";
/// The profile read when VIMO_PROFILE is not set.
inline constexpr const char* defaultProfile = "/etc/vimo/profile";
/// The setting of the user's own layer in a profile: the store that VIMO_STORE (or the tool's
/// --store) names, else the default store.
inline constexpr const char* userLayerSetting = "user";

/// One line of a profile: "NAME SETTING", or "NAME SETTING locked" for a layer each of whose
/// values is locked (as policies are).
struct LayerSetting {
  std::string name;
  std::string setting;
  bool locksAll = false;
};

/// The layers of the profile at `file`, top down. One layer a line, "#" starts a comment, blank
/// lines are skipped. A name is 1 to 64 letters, digits, '-' or '_', each name once; a setting is
/// "user" (exactly one layer), the absolute path of a durable store's file, or an etcd:// setting
/// (on Windows a registry key such as HKLM\Software\vimo\attributes). The file is reached and
/// checked as the durable store's own files are, root's or this user's, no one else's to write.
/// Raises StoreError naming the file, and the line for a line that does not read well.
PERSIST_EXPORT std::vector<LayerSetting> readProfile(const std::string& file);

/// One layer of a stack.
struct Layer {
  std::string name;
  std::shared_ptr<Store> store;
  bool user = false;      ///< the user's own store: writes and secrets go there
  bool locksAll = false;  ///< every value it holds is locked
};

/// Where a reader of a stack's feed stands: the position of each layer's feed, in the stack's
/// order.
using StackPosition = std::vector<std::uint64_t>;

/// One effective change of a stack: the value a path shows now, after a change in one layer.
struct StackChange {
  Change change;        ///< its position is the layer's; a removal when nothing shows now
  std::string layer;    ///< the layer whose change it is
  StackPosition after;  ///< where a reader resumes after it
};

/// What a read of a stack's feed gives: the changes that show, and where the reader stands after
/// every change it read, shown or hidden.
struct StackFeed {
  std::vector<StackChange> changes;
  StackPosition end;
};

/// Where the value of a path comes from.
struct Origin {
  std::optional<std::string> value;  ///< none: no layer gives a value
  /// The layer that gives it, or that locks it; for a schema's default, the schema file.
  std::string layer;
  bool locked = false;      ///< a layer locks the path (and `layer` is that layer)
  bool fromSchema = false;  ///< the value is the default of the path's schema
};

/// A stack of stores, top down, as a store. Plain attributes fall through: a path that a layer
/// other than the user's locks shows that layer's value, or none; else the first layer that holds
/// it. A lock covers its path, or with lockOfPrefix every path that starts with it; of several,
/// the highest layer's wins; the user's own layer sets none. Secrets are the user layer's own and
/// never fall through. Writes go to the user's layer; one of a locked path raises Locked, and
/// nothing is written (a lock set while a write is under way may let the write land: it is then
/// hidden by the lock). A layer whose data does not exist yet is read as empty, and reads never
/// make one. Errors of a layer pass through as the layer raised them.
///
/// With schemas, a plain path that no layer gives a value (and none locks) reads as its
/// schema's default, below every layer; a write stores the canonical form of its value, and one
/// that the schema refuses raises InvalidValue, with nothing written.
class PERSIST_EXPORT StackStore final : public Store {
 public:
  /// Raises std::invalid_argument unless exactly one layer is the user's, every store is set and
  /// the names are distinct.
  explicit StackStore(std::vector<Layer> layers, std::string profile = "",
                      std::shared_ptr<const Schemas> schemas = nullptr);
  ~StackStore() override;

  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(Kind kind, const std::string& path, bool& found) override;
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  /// The effective paths: those of which a read finds a value.
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  bool remove(Kind kind, const std::string& path) override;
  std::size_t apply(const std::vector<Write>& writes) override;
  /// Raises Locked, with nothing removed, if a layer locks any path under `prefix` (or a prefix
  /// that covers it); a secret's prefix is never locked.
  std::size_t removePrefix(Kind kind, const std::string& prefix) override;
  /// The user layer's.
  std::uint64_t compact() override;
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  /// The user layer's alone in a stack of one layer; a stack of several has a position per layer
  /// (see the feed below) and raises NotSupported here.
  std::uint64_t feedEnd() override;
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  /// The profile, then each layer's places, named "LAYER: NAME"; a stack of one layer, that
  /// layer's own.
  std::vector<std::pair<std::string, std::string>> places() override;
  /// The user layer's, with `exists` true if any layer's data exists and a feed only for a stack
  /// of one layer.
  Description describe() override;

  /// The value of the plain attribute at `path` and where it comes from.
  Origin origin(const std::string& path);
  /// The effective plain paths under `prefix`, in byte order, each with the layer that gives it.
  std::vector<std::pair<std::string, std::string>> listWithOrigin(const std::string& prefix);

  const std::vector<Layer>& layers() const;
  /// The schemas that the stack reads and checks by, or nullptr.
  const Schemas* schemas() const;
  /// Whether the stack reads and writes as its user layer alone does: one layer, no schema.
  bool addsNothing() const;
  /// The layer named `name`, or nullptr.
  const Layer* layer(const std::string& name) const;

  /// Where the feed of each layer ends now.
  StackPosition stackFeedEnd();
  /// The effective changes after `from`, up to about `limit` of each layer's, oldest first within
  /// a layer; waits up to `wait` while no layer has any. A change that a higher layer or a lock
  /// hides is not given; a removal in a layer gives what shows through; a lock or unlock gives
  /// the paths it covers as they show. Each path comes with its value when read, so a change
  /// read after a newer one of the same path may repeat that value. Raises what a layer's feed
  /// raises (FeedGap, StoreError).
  StackFeed stackChangesAfter(const StackPosition& from, std::size_t limit,
                              std::chrono::milliseconds wait);
  /// A position as text: "NAME=N,NAME=N" in the stack's order, or N alone in a stack of one
  /// layer.
  std::string positionText(const StackPosition& position) const;
  /// The position that `text` gives, as positionText writes it. Raises std::invalid_argument
  /// for any other text, naming what is wrong.
  StackPosition positionOf(const std::string& text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The store of one layer's setting in a profile: a durable store's file as a layer that other
/// users read, an etcd:// setting, or a registry key. Raises StoreError for any other.
PERSIST_EXPORT std::shared_ptr<Store> layerStoreFromSetting(const std::string& setting);

/// The stack that the profile gives, with `user` as its user layer: the profile that
/// VIMO_PROFILE names (which must exist), else the default profile if it exists, else `user`
/// alone (on Windows, the policies and the machine's keys around it); with the schemas that the
/// environment's schema folders hold. Raises StoreError for a profile or a layer that cannot be
/// used, naming it.
PERSIST_EXPORT std::shared_ptr<StackStore> stackOver(std::shared_ptr<Store> user);

}  // namespace persist
