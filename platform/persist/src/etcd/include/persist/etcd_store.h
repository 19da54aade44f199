// SPDX-License-Identifier: MIT
// The shared store: attributes on an etcd cluster, secrets sealed before they leave the process.
// It is the library libvimo-persist-etcd, which persist::storeFromSetting loads by itself for an
// etcd:// setting; a program that names EtcdStore links it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persist/store.h"
#include "persist_etcd/persist_etcd_export.h"

namespace persist {

/// The environment variables of the etcd store; files, so that no secret shows in a process list.
inline constexpr const char* etcdCaVariable = "VIMO_ETCD_CA";        ///< CA file: turns TLS on
inline constexpr const char* etcdCertVariable = "VIMO_ETCD_CERT";    ///< client certificate file
inline constexpr const char* etcdCertKeyVariable = "VIMO_ETCD_KEY";  ///< its private key file
inline constexpr const char* etcdUserVariable = "VIMO_ETCD_USER";    ///< etcd user name
inline constexpr const char* etcdPasswordFileVariable = "VIMO_ETCD_PASSWORD_FILE";
inline constexpr const char* etcdTimeoutVariable = "VIMO_ETCD_TIMEOUT_MS";  ///< per operation
/// The cluster's --max-txn-ops, which its API does not tell.
inline constexpr const char* etcdMaxTxnOpsVariable = "VIMO_ETCD_MAX_TXN_OPS";
/// The one proxy of every member; without it no proxy at all, whatever the environment names.
inline constexpr const char* etcdProxyVariable = "VIMO_ETCD_PROXY";

/// Where and how the etcd store reaches its cluster.
struct PERSIST_ETCD_EXPORT EtcdSettings {
  std::vector<std::string> endpoints;  ///< HOST:PORT of each member, tried in turn
  std::string prefix;                  ///< every key of the store starts with it
  std::string caFile;        ///< the only CA trusted for the members; empty: plain HTTP, no login
  std::string certFile;      ///< the client certificate, for clusters that ask for one
  std::string certKeyFile;   ///< its private key
  std::string user;          ///< etcd user; empty: no login
  std::string passwordFile;  ///< holds the user's password (one trailing newline is dropped)
  std::string keyFile;       ///< the key of the secrets, as the durable store's
  std::chrono::milliseconds timeout{5000};  ///< the deadline of one operation, all members
  /// How long the record of a write lives at least, so that a resend, or a request that a member
  /// held meanwhile, finds it; four deadlines if that is longer.
  std::chrono::seconds recordLife{60};
  std::string proxy;  ///< the proxy URL of every member; empty: no proxy at all
  /// The most operations that one transaction of the cluster may hold (its --max-txn-ops).
  std::size_t maxTxnOps = 128;

  /// The start of every etcd store setting.
  static constexpr const char* scheme = "etcd://";

  /// Whether `setting` names an etcd store: it starts with "etcd://". Inline, so that the choice
  /// of a store recognises the setting without loading this library.
  static bool names(const std::string& setting) { return setting.rfind(scheme, 0) == 0; }

  /// Parses "etcd://HOST:PORT[,HOST:PORT...]/PREFIX" and takes the rest from the environment.
  /// Raises StoreError for a setting without endpoints or prefix, a prefix with a '/' (under
  /// which another store's keys could lie), a login without TLS, a bad timeout or transaction
  /// limit.
  static EtcdSettings fromSetting(const std::string& setting);
};

/// Keeps attributes on an etcd cluster through its v3 HTTP/JSON gateway: plain values under
/// PREFIX/p/, sealed secrets under PREFIX/s/ and locks, never sealed, under PREFIX/l/, each
/// followed by the path's bytes; no prefix holds a '/', so the keys of two stores never meet. The
/// CA, client certificate, key and password files are read through folders checked from the root
/// and must be this user's or root's, no one else's to write (the key and the password no one
/// else's to read either). Reads are linearizable and a set returns once the cluster has committed
/// it. A request that fails on one member goes to the next until the operation's deadline; then
/// StoreError says why, or, for a write that reached a member and got no answer that settles it,
/// OutcomeUnknown. Every write (a set, a removal, a batch, a compare-and-set) is one transaction
/// guarded by a request id of its own, so that a resend never makes it twice: whichever attempt
/// lands first writes the marker key PREFIX/done/ID with its outcome (how many removals found their
/// attribute), and a later attempt finds the marker and changes nothing. Markers go with a lease
/// that the store shares among its writes and replaces after 256 markers, or before it comes
/// within settings.recordLife (or four deadlines, if longer) of its end; they expire with it. A
/// batch is refused whole before anything is sent if it needs more than the cluster's --max-txn-ops
/// (settings.maxTxnOps, the marker's two of them) or etcd's default --max-request-bytes (1.5 MiB).
/// A removal of a prefix is one range deletion of any size. Secrets are sealed with
/// XChaCha20-Poly1305 as in the durable store; the key's check value is kept under
/// PREFIX/key-check, so every process of the store must hold the same key file. The change feed's
/// positions are etcd revisions; the writes of a batch share one and come together, even beyond the
/// limit of changesAfter. The feed gives the changes of all three spaces, a plain one's and a
/// lock's with their value, and never shows a marker. Thread-safe: calls run side by side, each on
/// a connection of its own. Nothing is reached until the first call.
class PERSIST_ETCD_EXPORT EtcdStore final : public Store {
 public:
  explicit EtcdStore(EtcdSettings settings);
  ~EtcdStore() override;

  /// Reads the cluster once, so that an unreachable cluster or a refused login refuses the
  /// registration with a clear error.
  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(Kind kind, const std::string& path, bool& found) override;
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  bool remove(Kind kind, const std::string& path) override;
  std::size_t apply(const std::vector<Write>& writes) override;
  std::size_t removePrefix(Kind kind, const std::string& prefix) override;
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  std::uint64_t feedEnd() override;
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  std::vector<std::pair<std::string, std::string>> places() override;
  Description describe() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
