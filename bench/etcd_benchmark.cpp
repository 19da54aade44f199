// The etcd store on a three-member cluster of its own (loopback, TLS, logins): vimo::read and
// vimo::write against the same gateway requests made by hand with libcurl on the same member,
// writers on 8 threads against 1, a write's latency beside the cluster's own commit latency
// from its metrics, a batch of 100 sets against 100 single sets, and a compare-and-set against
// a set. Every write stores a new value, so every write is a raft commit; the counters show the
// revisions (commits) and the writes that each iteration made.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "persist/store.h"
#include "support/etcd_cluster.h"
#include "vimo/vimo.h"

namespace {

using Json = nlohmann::json;

vimo_test::EtcdCluster& cluster() {
  // etcd's default login lifetime, five minutes: the baseline logs in once.
  static vimo_test::EtcdCluster running({"--auth-token-ttl=300"});
  static const bool settled = [] {
    running.useEnvironment(running.folder() + "/secret.key");
    return true;
  }();
  (void)settled;
  return running;
}

// The cluster starts before main, on the main thread: a member dies with the thread that started
// it, and benchmarks run on threads of their own.
const bool clusterStarted = (cluster(), true);

// Makes the library use the etcd store on the cluster, starting with member 0.
void useEtcdStore() {
  static const bool chosen = [] {
    persist::useStore(persist::storeFromSetting(cluster().setting("bench", {0, 1, 2})));
    vimo::write("bench:/read", "a value of moderate length");
    return true;
  }();
  (void)chosen;
}

std::string base64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The baseline: the gateway requests that the store makes, written by hand on one libcurl
// handle of this thread, over TLS to member 0 with the same client certificate and login.
class HandClient {
 public:
  HandClient() : easy_(curl_easy_init()) {
    const std::string& folder = cluster().folder();
    curl_easy_setopt(easy_, CURLOPT_CAINFO, (folder + "/ca.crt").c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLCERT, (folder + "/client.crt").c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLKEY, (folder + "/client.key").c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    std::ifstream file(folder + "/password");
    std::string password;
    std::getline(file, password);
    const Json login = Json::parse(
        post("auth/authenticate", Json{{"name", "root"}, {"password", password}}.dump()));
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_,
                                 ("Authorization: " + login["token"].get<std::string>()).c_str());
  }
  ~HandClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  HandClient(const HandClient&) = delete;
  HandClient& operator=(const HandClient&) = delete;

  std::string post(const char* method, const std::string& body) {
    std::string answer;
    const std::string url = "https://" + cluster().clientEndpoint(0) + "/v3/" + method;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer);
    const CURLcode result = curl_easy_perform(easy_);
    if (result != CURLE_OK) {
      std::fprintf(stderr, "%s: %s\n", method, curl_easy_strerror(result));
      std::abort();
    }
    return answer;
  }

  std::string get(const std::string& key) {
    const Json answer = Json::parse(post("kv/range", "{\"key\":\"" + base64(key) + "\"}"));
    const std::string value = answer["kvs"][0]["value"];
    std::string bytes(value.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), value.data(),
                      value.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(length);
    return bytes;
  }

  void put(const std::string& key, const std::string& value) {
    post("kv/put", "{\"key\":\"" + base64(key) + "\",\"value\":\"" + base64(value) + "\"}");
  }

  // The cluster's metrics on member 0, by name: the sums and counts of its histograms.
  std::map<std::string, double> metrics() {
    std::string text;
    const std::string url = "https://" + cluster().clientEndpoint(0) + "/metrics";
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &text);
    curl_easy_perform(easy_);
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string name;
    double value = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      if (line.empty() || line[0] == '#' || !(fields >> name >> value)) {
        continue;
      }
      values[name] = value;
    }
    return values;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

HandClient& handClient() {
  thread_local HandClient client;
  return client;
}

// A new value for every write.
std::string nextValue() {
  static std::atomic<long> counter{0};
  return "value " + std::to_string(++counter);
}

void BM_EtcdRead(benchmark::State& state) {
  useEtcdStore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vimo::read("bench:/read"));
  }
}
BENCHMARK(BM_EtcdRead)->Unit(benchmark::kMicrosecond);

void BM_EtcdReadByHand(benchmark::State& state) {
  useEtcdStore();
  HandClient& client = handClient();
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.get("bench/p/bench:/read"));
  }
}
BENCHMARK(BM_EtcdReadByHand)->Unit(benchmark::kMicrosecond);

void BM_EtcdWrite(benchmark::State& state) {
  useEtcdStore();
  const std::string path = "bench:/write/" + std::to_string(state.thread_index());
  for (auto _ : state) {
    vimo::write(path, nextValue());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EtcdWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EtcdWrite)
    ->Name("BM_EtcdWriteThreads")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_EtcdWriteByHand(benchmark::State& state) {
  useEtcdStore();
  HandClient& client = handClient();
  for (auto _ : state) {
    client.put("bench/p/bench:/write/hand", nextValue());
  }
}
BENCHMARK(BM_EtcdWriteByHand)->Unit(benchmark::kMicrosecond);

// A write's mean latency beside the mean WAL fsync and backend commit of member 0 meanwhile.
void BM_EtcdWriteAgainstCommit(benchmark::State& state) {
  useEtcdStore();
  HandClient& client = handClient();
  const auto before = client.metrics();
  for (auto _ : state) {
    vimo::write("bench:/write/latency", nextValue());
  }
  const auto after = client.metrics();
  const auto mean = [&](const std::string& histogram) {
    const double count = after.at(histogram + "_count") - before.at(histogram + "_count");
    const double sum = after.at(histogram + "_sum") - before.at(histogram + "_sum");
    return count > 0 ? sum / count * 1e6 : 0.0;
  };
  state.counters["wal_fsync_us"] = mean("etcd_disk_wal_fsync_duration_seconds");
  state.counters["backend_commit_us"] = mean("etcd_disk_backend_commit_duration_seconds");
}
BENCHMARK(BM_EtcdWriteAgainstCommit)->Unit(benchmark::kMicrosecond);

// The store itself, for the calls that vimo does not make: batches and compare-and-set.
persist::Store& etcdStore() {
  static const std::shared_ptr<persist::Store> store =
      persist::storeFromSetting(cluster().setting("bench-store", {0, 1, 2}));
  return *store;
}

// The commits and writes of the benchmark's iterations, from the feed's end (etcd's revision)
// before and after, and what the last write left.
void countCommits(benchmark::State& state, std::uint64_t before, double writes) {
  const double commits = static_cast<double>(etcdStore().feedEnd() - before);
  state.counters["commits_per_iteration"] = commits / static_cast<double>(state.iterations());
  state.counters["writes_per_iteration"] = writes / static_cast<double>(state.iterations());
}

constexpr int batchSize = 100;

void BM_EtcdBatchOf100Sets(benchmark::State& state) {
  persist::Store& store = etcdStore();
  store.set(persist::Kind::plain, "warm", nextValue());
  const std::uint64_t before = store.feedEnd();
  std::vector<persist::Write> batch;
  for (auto _ : state) {
    batch.clear();
    for (int path = 0; path < batchSize; ++path) {
      batch.push_back(
          persist::Write::set(persist::Kind::plain, "batch/" + std::to_string(path), nextValue()));
    }
    store.apply(batch);
  }
  countCommits(state, before, static_cast<double>(state.iterations()) * batchSize);
}
BENCHMARK(BM_EtcdBatchOf100Sets)->Unit(benchmark::kMillisecond);

void BM_Etcd100SingleSets(benchmark::State& state) {
  persist::Store& store = etcdStore();
  store.set(persist::Kind::plain, "warm", nextValue());
  const std::uint64_t before = store.feedEnd();
  for (auto _ : state) {
    for (int path = 0; path < batchSize; ++path) {
      store.set(persist::Kind::plain, "single/" + std::to_string(path), nextValue());
    }
  }
  countCommits(state, before, static_cast<double>(state.iterations()) * batchSize);
}
BENCHMARK(BM_Etcd100SingleSets)->Unit(benchmark::kMillisecond);

void BM_EtcdSet(benchmark::State& state) {
  persist::Store& store = etcdStore();
  store.set(persist::Kind::plain, "warm", nextValue());
  const std::uint64_t before = store.feedEnd();
  for (auto _ : state) {
    store.set(persist::Kind::plain, "set", nextValue());
  }
  countCommits(state, before, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EtcdSet)->Unit(benchmark::kMicrosecond);

// Each compare-and-set expects the value that the one before stored: each one stores.
void BM_EtcdCompareAndSet(benchmark::State& state) {
  persist::Store& store = etcdStore();
  std::string now = nextValue();
  store.set(persist::Kind::plain, "cas", now);
  const std::uint64_t before = store.feedEnd();
  double stored = 0;
  for (auto _ : state) {
    std::string next = nextValue();
    if (store.compareAndSet(persist::Kind::plain, "cas", now, next)) {
      ++stored;
      now = std::move(next);
    }
  }
  countCommits(state, before, stored);
}
BENCHMARK(BM_EtcdCompareAndSet)->Unit(benchmark::kMicrosecond);

}  // namespace
