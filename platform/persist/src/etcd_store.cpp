// The etcd store: attributes under a key prefix, secrets sealed, the change feed on etcd's watch.
#include "persist/etcd_store.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "etcd_client.h"
#include "owner_files.h"
#include "persist/sqlite_store.h"
#include "secret_box.h"

namespace persist {
namespace {

using Json = nlohmann::json;

// Keeps attributes as etcd keys, plain ones under PREFIX/p/ and secrets under PREFIX/s/, with the
// check value of the sealing key at PREFIX/key-check. A setting is parsed into EtcdSettings, which
// builds the Impl that the store's methods share: its client carries the requests, with keys and
// values in base64. A secret passes through keyToSeal before it is written and through keyToOpen
// after it is read; both compare the local key file with the cluster's check value first. Feed
// positions are etcd revisions, so changesAfter can resume a watch from a number alone.
constexpr const char* scheme = "etcd://";
constexpr const char* settingForm = "etcd://HOST:PORT[,HOST:PORT...]/PREFIX, with no '/' in PREFIX";

// The setting `name`, empty if unset. Set but empty is refused: an empty CA must not turn TLS off.
std::string environment(const char* name) {
  // A null pointer means unset and an empty string means set to nothing; only the first may become
  // the empty result that callers read as "not configured".
  const char* value = std::getenv(name);
  if (value != nullptr && *value == '\0') {
    throw StoreError(std::string("persist: ") + name + " is set but empty");
  }
  return value != nullptr ? value : "";
}

// Unset gives the default that EtcdSettings itself carries, so the default is kept in one place.
std::chrono::milliseconds timeoutSetting() {
  const std::string text = environment(etcdTimeoutVariable);
  if (text.empty()) {
    return EtcdSettings{}.timeout;
  }
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // errno catches a number too large for long long, and the test of *end refuses trailing text:
  // "500ms" stops at the 'm' and is refused, not read as 500. The upper bound is one hour.
  if (errno != 0 || *end != '\0' || value <= 0 || value > 3600000) {
    throw StoreError(std::string("persist: ") + etcdTimeoutVariable + " must be a number of " +
                     "milliseconds from 1 to 3600000, not '" + printable(text) + "'");
  }
  return std::chrono::milliseconds(value);
}

// The first key after every key that starts with `prefix`, as etcd's range_end wants it.
std::string prefixEnd(std::string prefix) {
  // A byte of 0xff cannot be raised, so it is dropped and the byte before it is raised instead:
  // "a\xff" gives "b". The cast is needed because char may be signed, and would then never equal
  // 0xff.
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) {
    prefix.pop_back();
  }
  if (prefix.empty()) {
    // Built by count, since the literal "\0" would convert to an empty string. etcd reads a
    // range_end of one zero byte as no upper bound.
    return std::string(1, '\0');  // to the end of the key space
  }
  // For example "app/p/" becomes "app/p0", as '0' follows '/' in ASCII; the range then holds
  // exactly the keys that start with "app/p/".
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// etcd's 64-bit numbers arrive as JSON strings, and fields at zero are left out.
std::uint64_t number(const Json& object, const char* field) {
  // A missing field counts as zero, which is how remove() learns that nothing was deleted.
  if (!object.is_object() || !object.contains(field)) {
    return 0;
  }
  const Json& value = object[field];
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (!value.is_string()) {
    throw StoreError(std::string("persist: etcd sent a field '") + field + "' that is no number");
  }
  const std::string text = value.get<std::string>();
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  // The empty text needs its own test: strtoull would stop at once on the terminating zero, and
  // the text would pass as 0.
  if (text.empty() || *end != '\0') {
    throw StoreError(std::string("persist: etcd sent a field '") + field + "' that is no number");
  }
  return parsed;
}

// Decodes a base64 field. A missing one gives an empty string, because etcd leaves out empty
// fields: an attribute set to "" comes back without "value".
std::string bytesOf(const Json& object, const char* field) {
  if (!object.contains(field)) {
    return "";
  }
  return fromBase64(object[field].get<std::string>());
}

}  // namespace

// A setting shorter than the scheme simply compares unequal, so any string may be passed.
bool EtcdSettings::names(const std::string& setting) {
  return setting.compare(0, std::char_traits<char>::length(scheme), scheme) == 0;
}

EtcdSettings EtcdSettings::fromSetting(const std::string& setting) {
  if (!names(setting)) {
    throw StoreError("persist: '" + printable(setting) + "' is no etcd store setting");
  }
  const std::string rest = setting.substr(std::char_traits<char>::length(scheme));
  const std::size_t slash = rest.find('/');
  // With no slash, substr takes the whole rest. That case is refused only further down, so that
  // the test for '@' comes first.
  const std::string members = rest.substr(0, slash);
  if (members.find('@') != std::string::npos) {
    // Not echoed: what comes before the '@' may be a password.
    throw StoreError(std::string("persist: the etcd store setting names a user in an endpoint ") +
                     "(USER@HOST:PORT); the login goes in " + etcdUserVariable + " and " +
                     etcdPasswordFileVariable + ", and the setting takes the form " + settingForm);
  }
  // Prints the whole setting, so it may be called only after the test for '@' above. It raises
  // each time, and the code after a call relies on that.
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
  // The <= lets an empty last endpoint be seen and refused. "a:1,b:2" has size 7: start goes 0, 4,
  // 8 and the loop ends; "a:1," has size 4, and start 4 yields an empty endpoint. An empty member
  // list is refused the same way.
  while (start <= members.size()) {
    const std::size_t comma = std::min(members.find(',', start), members.size());
    const std::string endpoint = members.substr(start, comma - start);
    // The last colon splits off the port, so a host may hold colons itself: in "[::1]:2379" the
    // port starts after the colon at index 5.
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
  // The two differ in emptiness just when one is set without the other.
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
  // The CA file is what decides on TLS, here as in places(), so a login without one is refused
  // before any request is made.
  if (!settings.user.empty() && settings.caFile.empty()) {
    throw StoreError(std::string("persist: a login needs TLS: without ") + etcdCaVariable +
                     " the password would go in clear to whatever listens on a member's port; " +
                     "set " + etcdCaVariable + " to the cluster's CA file");
  }
  // The key file is the one that the SQLite store's location names, so both kinds of store look
  // for it in the same place.
  settings.keyFile = SqliteLocation::fromEnvironment().keyFile;
  settings.timeout = timeoutSetting();
  return settings;
}

// The state and the steps shared by the store's methods. The client is built from the member
// `settings`, not from `given`, which has been moved from by then; `settings` must therefore stay
// declared before `client`.
struct PERSIST_NO_EXPORT EtcdStore::Impl {
  explicit Impl(EtcdSettings given)
      : settings(std::move(given)),
        client(settings),
        plainKeys(settings.prefix + "/p/"),
        secretKeys(settings.prefix + "/s/"),
        checkKey(settings.prefix + "/key-check") {}

  const std::string& keys(Kind kind) const { return kind == Kind::plain ? plainKeys : secretKeys; }

  // The key's check value that the cluster holds, if it holds one.
  std::optional<std::string> storedCheck() {
    const Json answer =
        client.call("kv/range", {{"key", toBase64(checkKey)}}, "a read", Effect::reads);
    // etcd leaves out "kvs" when no key matches, so both a missing and an empty list mean that no
    // key has been recorded yet.
    if (!answer.contains("kvs") || answer["kvs"].empty()) {
      return std::nullopt;
    }
    return bytesOf(answer["kvs"][0], "value");
  }

  // Returns null while there is no key file. Null is not remembered, so a key file copied in later
  // is found by the next call. Once set, secretBox is not replaced, which is why the pointer may
  // be used after the lock is released.
  const SecretBox* key() {
    const std::lock_guard<std::mutex> guard(secretsMutex);
    if (secretBox == nullptr) {
      secretBox = SecretBox::read(absolutePath(settings.keyFile, "the key file"));
    }
    return secretBox.get();
  }

  // Looks at secretBox again under the lock: another thread may have loaded or made the key since
  // the caller's key() returned null, and a second create must not follow.
  const SecretBox& newKey() {
    const std::lock_guard<std::mutex> guard(secretsMutex);
    if (secretBox == nullptr) {
      secretBox = SecretBox::create(absolutePath(settings.keyFile, "the key file"));
    }
    return *secretBox;
  }

  // The key file's key, which must match the cluster's check value.
  const SecretBox& knownKey(const std::string& check) {
    const SecretBox* box = key();
    if (box == nullptr) {
      throw StoreError("persist: the key file " + printable(settings.keyFile) +
                       " is missing, and the etcd store " + printable(settings.prefix) +
                       " holds secrets sealed with it; copy the key file from a machine of the " +
                       "store");
    }
    // Comparing check values finds a wrong key file before anything is sealed or opened with it.
    if (box->check() != check) {
      throw StoreError("persist: the key file " + printable(settings.keyFile) +
                       " belongs to another store: the secrets of the etcd store " +
                       printable(settings.prefix) + " were sealed with a different key");
    }
    return *box;
  }

  // Asks the cluster for the check value on each call, so reading a secret costs one request more
  // than reading a plain attribute.
  const SecretBox& keyToOpen() {
    const std::optional<std::string> check = storedCheck();
    if (!check) {
      throw StoreError("persist: the etcd store " + printable(settings.prefix) +
                       " holds a secret but no key check value: it was not written by this store");
    }
    return knownKey(*check);
  }

  // The key that seals a new secret: the one the cluster knows, else the key file's (made if
  // missing), recorded as the cluster's unless another process recorded its own first.
  const SecretBox& keyToSeal() {
    if (const std::optional<std::string> check = storedCheck()) {
      return knownKey(*check);
    }
    // The cluster has no check value yet. An existing key file is used before a new one is made,
    // so a process that failed after making its file goes on with the same key.
    const SecretBox* box = key();
    if (box == nullptr) {
      box = &newKey();
    }
    const std::string encodedKey = toBase64(checkKey);
    // A create_revision of 0 means that the key does not exist. Of two processes that get here
    // together, one puts its check value and the other gets the stored one back, in a single
    // atomic step; a read followed by a put could let both believe that their key counts.
    const Json transaction = {
        {"compare", {{{"key", encodedKey}, {"target", "CREATE"}, {"create_revision", "0"}}}},
        {"success", {{{"request_put", {{"key", encodedKey}, {"value", toBase64(box->check())}}}}}},
        {"failure", {{{"request_range", {{"key", encodedKey}}}}}}};
    const Json answer = client.call("kv/txn", transaction, "the record of the key", Effect::writes);
    // The default matters: etcd leaves out fields that are false, so a lost race arrives with no
    // "succeeded" at all.
    if (answer.value("succeeded", false)) {
      return *box;
    }
    // Another process was first. Its check value decides: the same key goes on, a different one
    // raises in knownKey.
    const Json& kvs = answer["responses"][0]["response_range"]["kvs"];
    return knownKey(bytesOf(kvs[0], "value"));
  }

  // A change of the feed from one watch event; false for a key that is not an attribute's.
  bool change(const Json& event, Change& change) const {
    const Json& kv = event["kv"];
    const std::string key = bytesOf(kv, "key");
    for (const Kind kind : {Kind::plain, Kind::secret}) {
      const std::string& start = keys(kind);
      // No key can match both prefixes, as they differ in the letter before the last slash. The
      // key-check key matches neither and so stays out of the feed.
      if (key.compare(0, start.size(), start) == 0) {
        change.position = number(kv, "mod_revision");
        change.kind = kind;
        change.path = key.substr(start.size());
        // A put is the zero value of etcd's event type and arrives without "type", so only an
        // explicit DELETE counts as a removal.
        change.removed = event.value("type", std::string()) == "DELETE";
        // A secret's change is reported without its value; the reader has to call get() for it.
        change.value = kind == Kind::plain && !change.removed ? bytesOf(kv, "value") : "";
        return true;
      }
    }
    return false;
  }

  EtcdSettings settings;
  EtcdClient client;
  const std::string plainKeys;
  const std::string secretKeys;
  const std::string checkKey;
  // Guards the loading and making of secretBox, not its later use.
  std::mutex secretsMutex;
  std::unique_ptr<SecretBox> secretBox;
};

EtcdStore::EtcdStore(EtcdSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

EtcdStore::~EtcdStore() = default;

// Ignores the client's name and registers nothing. The read is made for its effect alone: what it
// raises reaches the caller here, before the first attribute is used.
void EtcdStore::registerClient(const std::string&) { impl_->storedCheck(); }

void EtcdStore::unregisterClient() {}

std::string EtcdStore::get(Kind kind, const std::string& path, bool& found) {
  const std::string key = impl_->keys(kind) + path;
  const Json answer =
      impl_->client.call("kv/range", {{"key", toBase64(key)}}, "a read", Effect::reads);
  found = answer.contains("kvs") && !answer["kvs"].empty();
  if (!found) {
    return "";
  }
  std::string stored = bytesOf(answer["kvs"][0], "value");
  if (kind == Kind::plain) {
    return stored;
  }
  // The path goes into opening as it went into sealing in set(), so it must be the same attribute
  // path, without the key prefix.
  return impl_->keyToOpen().open(path, stored);
}

bool EtcdStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::string key = impl_->keys(kind) + path;
  // keyToSeal runs before the put, so the check value is in the cluster before the first secret
  // is. keyToOpen depends on that order.
  const std::string stored = kind == Kind::plain ? value : impl_->keyToSeal().seal(path, value);
  impl_->client.call("kv/put", {{"key", toBase64(key)}, {"value", toBase64(stored)}}, "a write",
                     Effect::writes);
  return true;
}

std::vector<std::string> EtcdStore::list(Kind kind, const std::string& prefix) {
  const std::string& start = impl_->keys(kind);
  const std::string from = start + prefix;
  const Json request = {
      {"key", toBase64(from)}, {"range_end", toBase64(prefixEnd(from))}, {"keys_only", true}};
  const Json answer = impl_->client.call("kv/range", request, "a listing", Effect::reads);
  std::vector<std::string> paths;
  if (answer.contains("kvs")) {
    for (const Json& kv : answer["kvs"]) {
      // Cuts off only the kind's prefix, not the one asked for: listing "net/" in store "app" asks
      // for "app/p/net/" up to "app/p/net0" and returns paths such as "net/ip".
      paths.push_back(bytesOf(kv, "key").substr(start.size()));
    }
  }
  return paths;
}

bool EtcdStore::remove(Kind kind, const std::string& path) {
  const std::string key = impl_->keys(kind) + path;
  const Json answer =
      impl_->client.call("kv/deleterange", {{"key", toBase64(key)}}, "a removal", Effect::writes);
  return number(answer, "deleted") > 0;
}

// Takes the revision from the answer's header, whether or not the key exists. It counts the
// changes of the whole cluster, so positions may jump between two changes of this store.
std::uint64_t EtcdStore::feedEnd() {
  const Json request = {{"key", toBase64(impl_->checkKey)}, {"count_only", true}};
  return number(impl_->client.call("kv/range", request, "a read", Effect::reads)["header"],
                "revision");
}

std::vector<Change> EtcdStore::changesAfter(std::uint64_t position, std::size_t limit,
                                            std::chrono::milliseconds wait) {
  std::vector<Change> changes;
  if (limit == 0) {
    return changes;
  }
  const std::string from = impl_->settings.prefix + "/";
  // start_revision is inclusive, so the feed after position 41 starts at 42. The range covers both
  // kinds of attribute in one watch.
  const Json create = {{"key", toBase64(from)},
                       {"range_end", toBase64(prefixEnd(from))},
                       {"start_revision", std::to_string(position + 1)}};
  std::uint64_t compacted = 0;
  std::string canceled;
  // A watch that breaks off is opened again on the next member from the same revision: the
  // events it repeats are left out by their revision.
  impl_->client.watch(create, wait, [&](const Json& result) {
    // The reason is only noted here and raised after the watch has ended, where a compacted
    // history can be told from other causes.
    if (result.value("canceled", false)) {
      compacted = number(result, "compact_revision");
      canceled = result.value("cancel_reason", std::string("the watch was canceled"));
      return false;
    }
    // An answer without events, such as the one that confirms the watch, keeps the watch going.
    if (!result.contains("events")) {
      return true;
    }
    for (const Json& event : result["events"]) {
      Change change;
      // The newest revision already taken. It starts at the caller's position and rises with each
      // change, which keeps the result in strictly rising order.
      const std::uint64_t newest = changes.empty() ? position : changes.back().position;
      if (impl_->change(event, change) && change.position > newest) {
        changes.push_back(std::move(change));
        // The rest of the batch is dropped, not lost: the caller's next call starts after the last
        // position returned and gets it again.
        if (changes.size() == limit) {
          break;
        }
      }
    }
    // Ends the watch with the first batch that held a change, instead of waiting longer to fill up
    // to the limit.
    return changes.empty();
  });
  // compact_revision is set only when the start revision is too old. This comes before the general
  // error so that the caller can tell a gap, cured by reading afresh, from a failure.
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

}  // namespace persist
