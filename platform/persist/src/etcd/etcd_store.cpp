// The etcd store: attributes and locks under a key prefix, secrets sealed, the change feed on
// etcd's watch.
#include "persist/etcd_store.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "etcd_client.h"
#include "owner_files.h"
#include "persist/sqlite_store.h"
#include "secret_box.h"
#include "store_key.h"

namespace persist {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* settingForm = "etcd://HOST:PORT[,HOST:PORT...]/PREFIX, with no '/' in PREFIX";

// The setting `name`, empty if unset. Set but empty is refused: an empty CA must not turn TLS off.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value == '\0') {
    throw StoreError(std::string("persist: ") + name + " is set but empty");
  }
  return value != nullptr ? value : "";
}

// The whole number that the setting `name` holds, `what` from `least` to `most`; `fallback` if
// it is unset.
long long numberSetting(const char* name, const char* what, long long least, long long most,
                        long long fallback) {
  const std::string text = environment(name);
  if (text.empty()) {
    return fallback;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < least || value > most) {
    throw StoreError(std::string("persist: ") + name + " must be " + what + " from " +
                     std::to_string(least) + " to " + std::to_string(most) + ", not '" +
                     printable(text) + "'");
  }
  return value;
}

// The first key after every key that starts with `prefix`, as etcd's range_end wants it.
std::string prefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) {
    prefix.pop_back();
  }
  if (prefix.empty()) {
    return std::string(1, '\0');  // to the end of the key space
  }
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// The first key-value of a range's answer; nothing if it found none.
Answer firstFound(const Answer& range) { return range.element("kvs", 0); }

// The value that a range's answer found, if it found one.
std::optional<std::string> valueFound(const Answer& range) {
  const Answer kv = firstFound(range);
  return kv.present() ? std::optional<std::string>(kv.bytes("value")) : std::nullopt;
}

// The answer of the request `index` of a transaction's answer, a range's; BadAnswer if there is
// none.
Answer rangeResponse(const Answer& transaction, std::size_t index) {
  const Answer range = transaction.element("responses", index).object("response_range");
  if (!range.present()) {
    throw BadAnswer("etcd sent the answer of a transaction without the range it read");
  }
  return range;
}

// etcd's default limit of one request (--max-request-bytes): a batch beyond it, or beyond the
// cluster's --max-txn-ops, is refused before anything is sent.
constexpr std::size_t maxRequestBytes = std::size_t{1536} * 1024;
// What one operation of a transaction adds to the request beside its key and value, at most: the
// protobuf framing, a lease, a revision, the nonce and tag of a sealed secret. The raft entry that
// carries it has a header of its own.
constexpr std::size_t bytesPerOperation = 96;
constexpr std::size_t raftHeaderBytes = 512;

// The records that a write's marker keeps of the attempt that landed first.
constexpr const char* appliedRecord = "applied ";  // followed by the number of removals that found
constexpr const char* changedRecord = "changed";   // the values compared had changed: not applied
constexpr const char* rangeRecord = "applied to a range";  // a prefix removed, counted apart

// The operations that a guarded write adds to its own: the guard of its record, and the record.
constexpr std::size_t recordOperations = 2;
// What a record that tells whether a removed key was there adds: the transaction that looks.
constexpr std::size_t probeOperations = 1;

// How many write records one lease carries at most: its expiry removes them all in one go, which
// holds up the cluster's other requests meanwhile, so a busy writer moves on to a new lease often
// rather than piling a minute of records onto one.
constexpr std::size_t recordsPerLease = 256;

// The writes of a batch to one key, as its transaction makes them.
struct KeyWrites {
  Kind kind = Kind::plain;
  std::string path;
  std::string key;
  std::optional<std::string> last;   ///< the value that the batch leaves; none for a removal
  bool startsWithRemoval = false;    ///< the first write is a removal, which may find nothing
  std::size_t removalsAfterSet = 0;  ///< removals of a value that the batch set before
};

// A new request id: random, so that no two writes of any process share one.
std::string requestId() {
  if (sodium_init() < 0) {
    throw StoreError("persist: the cryptography library does not start");
  }
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  char text[2 * sizeof random + 1];
  sodium_bin2hex(text, sizeof text, random, sizeof random);
  return text;
}

// The comparisons of a transaction, as the gateway takes them.
Json isAbsent(const std::string& key) {
  return {{"key", toBase64(key)}, {"target", "CREATE"}, {"create_revision", "0"}};
}
Json holdsValue(const std::string& key, const std::string& value) {
  return {{"key", toBase64(key)}, {"target", "VALUE"}, {"value", toBase64(value)}};
}
Json isPresent(const std::string& key) {
  return {{"key", toBase64(key)},
          {"target", "CREATE"},
          {"result", "GREATER"},
          {"create_revision", "0"}};
}
Json isUnchangedSince(const std::string& key, std::uint64_t revision) {
  return {{"key", toBase64(key)}, {"target", "MOD"}, {"mod_revision", std::to_string(revision)}};
}

// The write of one key in a transaction: a put, or a removal for no value.
Json writeOf(const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    return {{"request_put", {{"key", toBase64(key)}, {"value", toBase64(*value)}}}};
  }
  return {{"request_delete_range", {{"key", toBase64(key)}}}};
}

}  // namespace

EtcdSettings EtcdSettings::fromSetting(const std::string& setting) {
  if (!names(setting)) {
    throw StoreError("persist: '" + printable(setting) + "' is no etcd store setting");
  }
  const std::string rest = setting.substr(std::char_traits<char>::length(scheme));
  const std::size_t slash = rest.find('/');
  const std::string members = rest.substr(0, slash);
  if (members.find('@') != std::string::npos) {
    // Not echoed: what comes before the '@' may be a password.
    throw StoreError(std::string("persist: the etcd store setting names a user in an endpoint ") +
                     "(USER@HOST:PORT); the login goes in " + etcdUserVariable + " and " +
                     etcdPasswordFileVariable + ", and the setting takes the form " + settingForm);
  }
  const auto refuse = [&setting](const char* why) {
    throw StoreError("persist: the store setting '" + printable(setting) + "' " + why +
                     "; it takes the form " + settingForm);
  };
  if (slash == std::string::npos || slash + 1 == rest.size()) {
    refuse("names no key prefix");
  }
  EtcdSettings settings;
  settings.prefix = rest.substr(slash + 1);
  // Every key of a store is PREFIX/...: with no '/' in any prefix, the keys of two stores never
  // meet, and no store lists, watches or overwrites another's.
  if (settings.prefix.find('/') != std::string::npos) {
    refuse("has a key prefix with a '/', under which the keys of another store could lie");
  }
  std::size_t start = 0;
  while (start <= members.size()) {
    const std::size_t comma = std::min(members.find(',', start), members.size());
    const std::string endpoint = members.substr(start, comma - start);
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == endpoint.size() ||
        endpoint.find_first_of("/?#@ \t\r\n") != std::string::npos ||
        endpoint.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
      refuse("has an endpoint that is not HOST:PORT");
    }
    settings.endpoints.push_back(endpoint);
    start = comma + 1;
  }
  settings.caFile = environment(etcdCaVariable);
  settings.certFile = environment(etcdCertVariable);
  settings.certKeyFile = environment(etcdCertKeyVariable);
  if (settings.certFile.empty() != settings.certKeyFile.empty()) {
    throw StoreError(std::string("persist: ") + etcdCertVariable + " and " + etcdCertKeyVariable +
                     " go together: a client certificate needs its key");
  }
  if (!settings.certFile.empty() && settings.caFile.empty()) {
    throw StoreError(std::string("persist: a client certificate needs TLS: set ") + etcdCaVariable +
                     " to the cluster's CA file");
  }
  settings.user = environment(etcdUserVariable);
  settings.passwordFile = environment(etcdPasswordFileVariable);
  if (settings.user.empty() != settings.passwordFile.empty()) {
    throw StoreError(std::string("persist: ") + etcdUserVariable + " and " +
                     etcdPasswordFileVariable + " (the file that holds the password) go together");
  }
  if (!settings.user.empty() && settings.caFile.empty()) {
    throw StoreError(std::string("persist: a login needs TLS: without ") + etcdCaVariable +
                     " the password would go in clear to whatever listens on a member's port; " +
                     "set " + etcdCaVariable + " to the cluster's CA file");
  }
  settings.keyFile = SqliteLocation::fromEnvironment().keyFile;
  settings.timeout = std::chrono::milliseconds(numberSetting(
      etcdTimeoutVariable, "a number of milliseconds", 1, 3600000, settings.timeout.count()));
  // Three operations at least: the guard of a write's record, the record and one write.
  settings.maxTxnOps =
      static_cast<std::size_t>(numberSetting(etcdMaxTxnOpsVariable, "a number of operations", 3,
                                             1000000, static_cast<long long>(settings.maxTxnOps)));
  settings.proxy = environment(etcdProxyVariable);
  return settings;
}

struct PERSIST_ETCD_NO_EXPORT EtcdStore::Impl {
  explicit Impl(EtcdSettings given)
      : settings(std::move(given)),
        client(settings),
        plainKeys(settings.prefix + "/p/"),
        secretKeys(settings.prefix + "/s/"),
        lockKeys(settings.prefix + "/l/"),
        checkKey(settings.prefix + "/key-check"),
        markerKeys(settings.prefix + "/done/"),
        markerLife(std::max<Clock::duration>(settings.recordLife, 4 * settings.timeout)) {}

  // The start of the keys of `kind`; the path's bytes follow it.
  const std::string& keys(Kind kind) const {
    switch (kind) {
      case Kind::secret:
        return secretKeys;
      case Kind::lock:
        return lockKeys;
      case Kind::plain:
        break;
    }
    return plainKeys;
  }

  // The key's check value that the cluster holds, if it holds one.
  std::optional<std::string> storedCheck(Clock::time_point deadline) {
    return client.call("kv/range", {{"key", toBase64(checkKey)}}, "a read", Effect::reads, deadline,
                       valueFound);
  }

  // What `key` holds now, with the revision of its last change.
  struct Held {
    std::string value;
    std::uint64_t revision = 0;
  };

  // What each of `keys` holds now (none where a key is absent), read in one request; without
  // `values`, the revisions alone.
  std::vector<std::optional<Held>> readTogether(const std::vector<std::string>& keys, bool values,
                                                Clock::time_point deadline) {
    Json reads = Json::array();
    for (const std::string& key : keys) {
      reads.push_back({{"request_range", {{"key", toBase64(key)}, {"keys_only", !values}}}});
    }
    return client.call("kv/txn", {{"success", reads}}, "a read", Effect::reads, deadline,
                       [&keys](const Answer& answer) {
                         std::vector<std::optional<Held>> found;
                         for (std::size_t at = 0; at < keys.size(); ++at) {
                           const Answer kv = firstFound(rangeResponse(answer, at));
                           found.push_back(kv.present()
                                               ? std::optional<Held>(Held{
                                                     kv.bytes("value"), kv.number("mod_revision")})
                                               : std::nullopt);
                         }
                         return found;
                       });
  }

  // The value of the secret `key` and the key's check value, as the cluster holds them now.
  struct HeldSecret {
    std::optional<Held> value;
    std::optional<std::string> check;
  };
  HeldSecret heldSecret(const std::string& key, Clock::time_point deadline) {
    std::vector<std::optional<Held>> found = readTogether({key, checkKey}, true, deadline);
    return {std::move(found[0]),
            found[1] ? std::optional<std::string>(found[1]->value) : std::nullopt};
  }

  // The key that opens a secret of a store whose check value is `check`.
  const SecretBox& keyToOpen(const std::optional<std::string>& check) {
    if (!check) {
      throw StoreError("persist: the etcd store " + printable(settings.prefix) +
                       " holds a secret but no key check value: it was not written by this store");
    }
    return storeKey.known(*check);
  }

  // The key that seals a new secret of a store whose check value is `check`: the one the cluster
  // knows, else the key file's (made if missing), recorded as the cluster's unless another
  // process recorded its own first.
  const SecretBox& keyToSeal(const std::optional<std::string>& check, Clock::time_point deadline) {
    if (check) {
      return storeKey.known(*check);
    }
    const SecretBox* box = &storeKey.existingOrNew();
    const std::string encodedKey = toBase64(checkKey);
    const Json transaction = {
        {"compare", {isAbsent(checkKey)}},
        {"success", {{{"request_put", {{"key", encodedKey}, {"value", toBase64(box->check())}}}}}},
        {"failure", {{{"request_range", {{"key", encodedKey}}}}}}};
    // The check value that the cluster holds now: this one, or the one another process recorded
    // first. A resend of the transaction finds the one that its first landing recorded.
    const std::string recorded = client.call(
        "kv/txn", transaction, "the record of the key", Effect::writes, deadline,
        [box](const Answer& answer) {
          if (answer.flag("succeeded")) {
            return box->check();
          }
          const std::optional<std::string> found = valueFound(rangeResponse(answer, 0));
          if (!found) {
            throw BadAnswer(
                "etcd neither recorded the key check value nor showed the one recorded");
          }
          return *found;
        });
    return storeKey.known(recorded);
  }

  // The lease that a new record goes with. A lease is granted for twice the record's life and
  // used while it outlives that life from now: a record then outlives every resend of its write
  // within the deadline, and a request that a member held for a while past it. A lease that has
  // carried recordsPerLease records is replaced by one writer while the others go on with it, so
  // that no writer waits for the grant of another.
  std::string lease(Clock::time_point deadline) {
    {
      const std::lock_guard<std::mutex> guard(leaseMutex);
      const bool usable = !leaseId.empty() && Clock::now() < leaseUsableUntil;
      if (usable && (leaseRecords < recordsPerLease || leaseGranting)) {
        ++leaseRecords;
        return leaseId;
      }
      leaseGranting = true;
    }
    const Clock::time_point asked = Clock::now();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(2 * markerLife);
    std::pair<std::uint64_t, std::chrono::seconds> grant;
    try {
      grant = client.call("lease/grant", {{"TTL", std::to_string(seconds.count())}},
                          "the grant of a lease for the records of writes", Effect::reads, deadline,
                          [this, &seconds](const Answer& answer) {
                            const std::uint64_t id = answer.number("ID");
                            const std::chrono::seconds ttl(answer.number("TTL"));
                            if (id == 0 || ttl <= markerLife || ttl > seconds) {
                              throw BadAnswer(
                                  "etcd granted no lease of the life asked for the records of "
                                  "writes");
                            }
                            return std::make_pair(id, ttl);
                          });
    } catch (const StoreError&) {
      const std::lock_guard<std::mutex> guard(leaseMutex);
      leaseGranting = false;
      throw;
    }
    const std::lock_guard<std::mutex> guard(leaseMutex);
    leaseGranting = false;
    leaseId = std::to_string(grant.first);
    // The lease runs from its grant, which comes after the request was sent.
    leaseUsableUntil = asked + grant.second - markerLife;
    leaseRecords = 1;
    return leaseId;
  }

  void forgetLease(const std::string& lost) {
    const std::lock_guard<std::mutex> guard(leaseMutex);
    if (leaseId == lost) {
      leaseId.clear();
    }
  }

  // The records that a guarded write may leave: `applied` when its comparisons hold, else
  // changedRecord. With a `probed` key, an applied write records instead whether that key was
  // there just before it: `applied` if it was, `appliedAbsent` if not.
  struct Records {
    std::string applied;
    std::string probed;
    std::string appliedAbsent;
  };

  // Makes `writes` if every comparison of `compares` holds, as one transaction that a resend
  // cannot make twice: it is guarded by a marker key of a new request id, written with the
  // outcome (one of `records`) by whichever attempt lands first, and attached to the lease.
  // Every later attempt finds the marker and changes nothing, and its answer shows the outcome
  // recorded: an answer that does not settle the outcome goes to another member with the same
  // marker, never as a new write. Returns what `read` makes of the answer that settles it.
  template <typename Read>
  auto guarded(const Json& compares, const Json& writes, const Records& records,
               const std::string& what, Clock::time_point deadline, const Read& read) {
    const std::string marker = toBase64(markerKeys + requestId());
    for (bool leaseRenewed = false;; leaseRenewed = true) {
      const std::string used = lease(deadline);
      const auto record = [&](const std::string& outcome) {
        return Json{
            {"request_put", {{"key", marker}, {"value", toBase64(outcome)}, {"lease", used}}}};
      };
      Json success = writes;
      if (records.probed.empty()) {
        success.push_back(record(records.applied));
      } else {
        // etcd compares every nested transaction's keys before the outer one writes any.
        success.push_back({{"request_txn",
                            {{"compare", {isPresent(records.probed)}},
                             {"success", {record(records.applied)}},
                             {"failure", {record(records.appliedAbsent)}}}}});
      }
      const Json decision = {{"compare", compares},
                             {"success", success},
                             {"failure", Json::array({record(changedRecord)})}};
      const Json transaction = {
          {"compare", {{{"key", marker}, {"target", "CREATE"}, {"create_revision", "0"}}}},
          {"success", {{{"request_txn", decision}}}},
          {"failure", {{{"request_range", {{"key", marker}}}}}}};
      try {
        return client.call("kv/txn", transaction, what, Effect::writes, deadline, read);
      } catch (const OutcomeUnknown&) {
        throw;
      } catch (const StoreError& error) {
        // A refusal settles the request: nothing was written, and a new lease may be tried once.
        if (leaseRenewed ||
            std::string(error.what()).find("lease not found") == std::string::npos) {
          throw;
        }
        forgetLease(used);
      }
    }
  }

  // As guarded() above; returns the record of the outcome.
  std::string guarded(const Json& compares, const Json& writes, const Records& records,
                      const std::string& what, Clock::time_point deadline) {
    return guarded(compares, writes, records, what, deadline,
                   [&](const Answer& answer) { return outcome(answer, writes.size(), records); });
  }

  // The record of the outcome of the guarded transaction whose answer is `answer`, of `writes`
  // writes: its decision's if this attempt landed first, else the one that the attempt that did
  // left.
  static std::string outcome(const Answer& answer, std::size_t writes, const Records& records) {
    // A write that looks at a key has no comparisons: it is always applied.
    const bool probes = !records.probed.empty();
    if (answer.flag("succeeded")) {
      const Answer decision = answer.element("responses", 0).object("response_txn");
      if (!decision.present() || (probes && !decision.flag("succeeded"))) {
        throw BadAnswer("etcd sent the answer of a write without the outcome of its decision");
      }
      if (!decision.flag("succeeded")) {
        return changedRecord;
      }
      if (!probes) {
        return records.applied;
      }
      const Answer probe = decision.element("responses", writes).object("response_txn");
      if (!probe.present()) {
        throw BadAnswer("etcd sent the answer of a removal without whether it found the key");
      }
      return probe.flag("succeeded") ? records.applied : records.appliedAbsent;
    }
    const std::optional<std::string> record = valueFound(rangeResponse(answer, 0));
    if (!record || (*record != records.applied &&
                    *record != (probes ? records.appliedAbsent : changedRecord))) {
      throw BadAnswer("etcd sent the answer of a write that landed before without its record");
    }
    return *record;
  }

  // Refuses a transaction of `keys` that the cluster would refuse, before anything is sent: too
  // many operations, or too many bytes, with the marker's.
  void checkLimits(const std::vector<KeyWrites>& keys) const {
    // etcd counts a nested transaction's operations against what the outer one leaves: the
    // guard of the marker takes one, the marker's own write another.
    const std::size_t operations = keys.size() + recordOperations;
    if (operations > settings.maxTxnOps) {
      throw StoreError("persist: a batch of " + std::to_string(keys.size()) +
                       " attributes is too large for the etcd cluster: with the record of the "
                       "write and its guard it takes " +
                       std::to_string(operations) + " operations, and the cluster's " +
                       "--max-txn-ops allows " + std::to_string(settings.maxTxnOps) + " (" +
                       etcdMaxTxnOpsVariable + "; etcd's default is 128); nothing was written");
    }
    const std::size_t markerBytes = markerKeys.size() + std::size_t{2} * 16 + bytesPerOperation;
    std::size_t bytes = raftHeaderBytes + 4 * markerBytes;
    for (const KeyWrites& entry : keys) {
      bytes += 2 * (entry.key.size() + bytesPerOperation) + (entry.last ? entry.last->size() : 0);
    }
    if (bytes > maxRequestBytes) {
      throw StoreError("persist: a write of about " + std::to_string(bytes) +
                       " bytes is too large for the etcd cluster: etcd's --max-request-bytes " +
                       "allows " + std::to_string(maxRequestBytes) +
                       " (1.5 MiB) by default; nothing was written");
    }
  }

  // The revision of the last change of each key whose first write is a removal, or none where
  // the key is absent; none for the other keys.
  std::vector<std::optional<std::uint64_t>> revisions(const std::vector<KeyWrites>& keys,
                                                      Clock::time_point deadline) {
    std::vector<std::string> removed;
    for (const KeyWrites& entry : keys) {
      if (entry.startsWithRemoval) {
        removed.push_back(entry.key);
      }
    }
    std::vector<std::optional<std::uint64_t>> found(keys.size());
    if (removed.empty()) {
      return found;
    }
    const std::vector<std::optional<Held>> held = readTogether(removed, false, deadline);
    std::size_t read = 0;
    for (std::size_t at = 0; at < keys.size(); ++at) {
      if (keys[at].startsWithRemoval) {
        if (const std::optional<Held>& now = held[read++]) {
          found[at] = now->revision;
        }
      }
    }
    return found;
  }

  // A change of the feed from one watch event; false for a key that is neither an attribute's
  // nor a lock's.
  bool change(const Answer& event, Change& change) const {
    const Answer kv = event.object("kv");
    const std::string key = kv.bytes("key");
    for (const Kind kind : {Kind::plain, Kind::secret, Kind::lock}) {
      const std::string& start = keys(kind);
      if (key.compare(0, start.size(), start) == 0) {
        change.position = kv.number("mod_revision");
        change.kind = kind;
        change.path = key.substr(start.size());
        change.removed = event.text("type") == "DELETE";
        change.value = kind != Kind::secret && !change.removed ? kv.bytes("value") : "";
        return true;
      }
    }
    return false;
  }

  EtcdSettings settings;
  EtcdClient client;
  const std::string plainKeys;
  const std::string secretKeys;
  const std::string lockKeys;
  const std::string checkKey;
  const std::string markerKeys;      // PREFIX/done/: a write's marker, by its request id
  const Clock::duration markerLife;  // how long a marker lives at least
  std::mutex leaseMutex;
  std::string leaseId;                 // the lease of new markers; empty before the first
  Clock::time_point leaseUsableUntil;  // until then, it outlives a new marker's life
  std::size_t leaseRecords = 0;        // the markers given the lease so far
  bool leaseGranting = false;          // a writer is granting the next lease
  StoreKey storeKey{[this] {
    return StoreKey::Names{absolutePath(settings.keyFile, "the key file"), settings.keyFile,
                           "the etcd store " + printable(settings.prefix),
                           "copy the key file from a machine of the store"};
  }};
};

EtcdStore::EtcdStore(EtcdSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

EtcdStore::~EtcdStore() = default;

void EtcdStore::registerClient(const std::string&) { impl_->storedCheck(impl_->client.deadline()); }

void EtcdStore::unregisterClient() {}

std::string EtcdStore::get(Kind kind, const std::string& path, bool& found) {
  const std::string key = impl_->keys(kind) + path;
  if (kind == Kind::secret) {
    const Impl::HeldSecret held = impl_->heldSecret(key, impl_->client.deadline());
    found = held.value.has_value();
    return found ? impl_->keyToOpen(held.check).open(path, held.value->value) : "";
  }
  const std::optional<std::string> stored =
      impl_->client.call("kv/range", {{"key", toBase64(key)}}, "a read", Effect::reads, valueFound);
  found = stored.has_value();
  return found ? *stored : "";
}

bool EtcdStore::set(Kind kind, const std::string& path, const std::string& value) {
  apply({Write::set(kind, path, value)});
  return true;
}

std::vector<std::string> EtcdStore::list(Kind kind, const std::string& prefix) {
  const std::string& start = impl_->keys(kind);
  const std::string from = start + prefix;
  const Json request = {
      {"key", toBase64(from)}, {"range_end", toBase64(prefixEnd(from))}, {"keys_only", true}};
  return impl_->client.call(
      "kv/range", request, "a listing", Effect::reads, [&start, &from](const Answer& answer) {
        std::vector<std::string> paths;
        for (std::size_t at = 0; at < answer.count("kvs"); ++at) {
          const std::string key = answer.element("kvs", at).bytes("key");
          if (key.compare(0, from.size(), from) != 0) {
            throw BadAnswer("etcd sent a listing with a key outside the range asked for");
          }
          paths.push_back(key.substr(start.size()));
        }
        return paths;
      });
}

bool EtcdStore::remove(Kind kind, const std::string& path) {
  return apply({Write::removal(kind, path)}) == 1;
}

std::size_t EtcdStore::apply(const std::vector<Write>& writes) {
  if (writes.empty()) {
    return 0;
  }
  const Clock::time_point deadline = impl_->client.deadline();
  // One transaction may write a key once: the batch's last write of each key stands for all.
  std::vector<KeyWrites> keys;
  std::map<std::string, std::size_t> index;
  for (const Write& write : writes) {
    std::string key = impl_->keys(write.kind) + write.path;
    const auto [at, added] = index.emplace(key, keys.size());
    if (added) {
      keys.push_back({write.kind, write.path, std::move(key), write.value, !write.value, 0});
      continue;
    }
    KeyWrites& entry = keys[at->second];
    if (!write.value && entry.last) {
      ++entry.removalsAfterSet;
    }
    entry.last = write.value;
  }
  impl_->checkLimits(keys);
  const bool sealsSecrets = std::any_of(keys.begin(), keys.end(), [](const KeyWrites& entry) {
    return entry.kind == Kind::secret && entry.last;
  });
  if (sealsSecrets) {
    const SecretBox& box = impl_->keyToSeal(impl_->storedCheck(deadline), deadline);
    for (KeyWrites& entry : keys) {
      if (entry.kind == Kind::secret && entry.last) {
        entry.last = box.seal(entry.path, *entry.last);
      }
    }
  }
  std::size_t removedAfterSets = 0;
  Json changes = Json::array();
  std::vector<const KeyWrites*> startingWithRemoval;
  for (const KeyWrites& entry : keys) {
    removedAfterSets += entry.removalsAfterSet;
    changes.push_back(writeOf(entry.key, entry.last));
    if (entry.startsWithRemoval) {
      startingWithRemoval.push_back(&entry);
    }
  }
  const auto record = [](std::size_t removed) { return appliedRecord + std::to_string(removed); };
  // One removal that may find nothing: the transaction itself records whether it found the key,
  // in one request, where the cluster's limit leaves room for that.
  if (startingWithRemoval.size() == 1 &&
      keys.size() + recordOperations + probeOperations <= impl_->settings.maxTxnOps) {
    const Impl::Records records{record(removedAfterSets + 1), startingWithRemoval[0]->key,
                                record(removedAfterSets)};
    const std::string outcome =
        impl_->guarded(Json::array(), changes, records, "a write", deadline);
    return outcome == records.applied ? removedAfterSets + 1 : removedAfterSets;
  }
  for (;;) {
    // The removals that count on a key's state before the batch: found if it is there now, and
    // the transaction makes sure that it is still so.
    const std::vector<std::optional<std::uint64_t>> before = impl_->revisions(keys, deadline);
    Json compares = Json::array();
    std::size_t removed = removedAfterSets;
    for (std::size_t at = 0; at < keys.size(); ++at) {
      if (keys[at].startsWithRemoval) {
        compares.push_back(before[at] ? isUnchangedSince(keys[at].key, *before[at])
                                      : isAbsent(keys[at].key));
        removed += before[at] ? 1U : 0U;
      }
    }
    const Impl::Records records{record(removed), "", ""};
    if (impl_->guarded(compares, changes, records, "a write", deadline) == records.applied) {
      return removed;
    }
    if (Clock::now() >= deadline) {
      throw StoreError("persist: the attributes that a write removes kept changing for " +
                       std::to_string(impl_->settings.timeout.count()) +
                       " ms; nothing was written");
    }
  }
}

// One range deletion in a guarded transaction, so that it needs three operations however many
// keys it removes. The count comes in the answer of the attempt that landed; a resend that finds
// the record of an earlier landing counts the range as it was just before that revision.
std::size_t EtcdStore::removePrefix(Kind kind, const std::string& prefix) {
  refuseEmptyPrefix(prefix);
  const Clock::time_point deadline = impl_->client.deadline();
  const std::string from = impl_->keys(kind) + prefix;
  const Json range = {{"key", toBase64(from)}, {"range_end", toBase64(prefixEnd(from))}};
  struct Landing {
    std::optional<std::size_t> removed;  // none: an earlier attempt landed
    std::uint64_t revision = 0;          // the earlier attempt's
  };
  const Landing landing = impl_->guarded(
      Json::array(), Json::array({{{"request_delete_range", range}}}), {rangeRecord, "", ""},
      "a removal of a prefix", deadline, [](const Answer& answer) {
        if (answer.flag("succeeded")) {
          const Answer deleted = answer.element("responses", 0)
                                     .object("response_txn")
                                     .element("responses", 0)
                                     .object("response_delete_range");
          if (!deleted.present()) {
            throw BadAnswer("etcd sent the answer of a removal without what it removed");
          }
          return Landing{static_cast<std::size_t>(deleted.number("deleted")), 0};
        }
        const Answer record = firstFound(rangeResponse(answer, 0));
        // Revision 1 is a new cluster's own: a write lands after it.
        if (!record.present() || record.bytes("value") != rangeRecord ||
            record.number("mod_revision") < 2) {
          throw BadAnswer("etcd sent the answer of a write that landed before without its record");
        }
        return Landing{std::nullopt, record.number("mod_revision")};
      });
  if (landing.removed) {
    return *landing.removed;
  }
  Json before = range;
  before["revision"] = std::to_string(landing.revision - 1);
  before["count_only"] = true;
  try {
    return impl_->client.call(
        "kv/range", before, "a count of what a removal removed", Effect::reads, deadline,
        [](const Answer& answer) { return static_cast<std::size_t>(answer.number("count")); });
  } catch (const StoreError& error) {
    throw StoreError(std::string("persist: the prefix was removed, but how many attributes it "
                                 "held is not known: ") +
                     error.what());
  }
}

bool EtcdStore::compareAndSet(Kind kind, const std::string& path,
                              const std::optional<std::string>& expected,
                              const std::string& value) {
  const Clock::time_point deadline = impl_->client.deadline();
  const std::string key = impl_->keys(kind) + path;
  impl_->checkLimits({{kind, path, key, value, true, 0}});
  const Impl::Records records{appliedRecord + std::string("0"), "", ""};
  if (kind != Kind::secret) {
    const Json compare = expected ? holdsValue(key, *expected) : isAbsent(key);
    return impl_->guarded(Json::array({compare}), Json::array({writeOf(key, value)}), records,
                          "a compare-and-set", deadline) == records.applied;
  }
  // A secret is sealed anew each time: its plaintext is compared here, and the transaction makes
  // sure that the sealed value compared is still the one stored. Nothing is sealed, and no key
  // made or recorded, for a comparison that fails.
  for (;;) {
    const Impl::HeldSecret now = impl_->heldSecret(key, deadline);
    if (now.value.has_value() != expected.has_value() ||
        (now.value && impl_->keyToOpen(now.check).open(path, now.value->value) != *expected)) {
      return false;
    }
    const std::string sealed = impl_->keyToSeal(now.check, deadline).seal(path, value);
    const Json compare = now.value ? isUnchangedSince(key, now.value->revision) : isAbsent(key);
    if (impl_->guarded(Json::array({compare}), Json::array({writeOf(key, sealed)}), records,
                       "a compare-and-set", deadline) == records.applied) {
      return true;
    }
  }
}

std::uint64_t EtcdStore::feedEnd() {
  const Json request = {{"key", toBase64(impl_->checkKey)}, {"count_only", true}};
  return impl_->client.call("kv/range", request, "a read", Effect::reads, [](const Answer& answer) {
    const std::uint64_t revision = answer.object("header").number("revision");
    if (revision == 0) {
      throw BadAnswer("etcd sent a read without the revision of the cluster");
    }
    return revision;
  });
}

std::vector<Change> EtcdStore::changesAfter(std::uint64_t position, std::size_t limit,
                                            std::chrono::milliseconds wait) {
  std::vector<Change> changes;
  if (limit == 0) {
    return changes;
  }
  // The entries' keys alone, from PREFIX/l/ to the end of PREFIX/s/ (PREFIX/p/ lies between):
  // the markers of writes (PREFIX/done/) and the key check lie before them.
  const Json create = {{"key", toBase64(impl_->lockKeys)},
                       {"range_end", toBase64(prefixEnd(impl_->secretKeys))},
                       {"start_revision", std::to_string(position + 1)}};
  std::uint64_t compacted = 0;
  std::string canceled;
  // A watch that breaks off is opened again on the next member from the same revision; it ends
  // with the first message that brings changes. A batch is one revision, and comes whole: a
  // reader resumes after a revision, so none is split even at `limit`.
  impl_->client.watch(create, wait, [&](const Answer& result) {
    if (result.flag("canceled")) {
      compacted = result.number("compact_revision");
      canceled = result.text("cancel_reason");
      canceled = canceled.empty() ? "the watch was canceled" : canceled;
      return false;
    }
    // The message is read whole before any of its changes is taken: one of another shape fails
    // its member, and the watch starts again on the next from the same revision.
    std::vector<Change> arrived;
    for (std::size_t at = 0; at < result.count("events"); ++at) {
      Change change;
      if (impl_->change(result.element("events", at), change) && change.position > position) {
        arrived.push_back(std::move(change));
      }
    }
    for (Change& change : arrived) {
      if (changes.size() >= limit && change.position != changes.back().position) {
        break;
      }
      changes.push_back(std::move(change));
    }
    return changes.empty();
  });
  if (compacted != 0) {
    throw FeedGap("persist: etcd has compacted its history up to revision " +
                  std::to_string(compacted) + ", so the changes after position " +
                  std::to_string(position) + " are gone; read the attributes again");
  }
  if (!canceled.empty() && changes.empty()) {
    throw StoreError("persist: etcd ended the watch of the change feed: " + canceled);
  }
  return changes;
}

std::vector<std::pair<std::string, std::string>> EtcdStore::places() {
  std::vector<std::pair<std::string, std::string>> places;
  for (const std::string& endpoint : impl_->settings.endpoints) {
    places.emplace_back("etcd member",
                        (impl_->settings.caFile.empty() ? "http://" : "https://") + endpoint);
  }
  places.emplace_back("key prefix", printable(impl_->settings.prefix));
  places.emplace_back("key file", impl_->settings.keyFile);
  return places;
}

Description EtcdStore::describe() {
  Description description;
  description.batches = description.compareAndSet = description.feed = description.locks = true;
  description.longestBatch = impl_->settings.maxTxnOps - recordOperations;
  return description;
}

}  // namespace persist
