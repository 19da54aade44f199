// The etcd client's transport: libcurl connections to the members' gateways, kept in a pool,
// with the cluster's own CA and the client certificate from memory; one POST, or one watch
// stream, to one member at a time, judged by the retry rules.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "etcd_retry.h"
#include "persist/etcd_store.h"

namespace persist {

class EtcdTransport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EtcdTransport(const EtcdSettings& settings);
  ~EtcdTransport();  // wipes the client key
  EtcdTransport(const EtcdTransport&) = delete;
  EtcdTransport& operator=(const EtcdTransport&) = delete;

  struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  using Easy = std::unique_ptr<CURL, EasyCleanup>;

  /// A connection lent to one operation and given back to the pool afterwards. The first one
  /// reads the TLS files: a refused file refuses the call before any connection.
  class Connection {
   public:
    explicit Connection(EtcdTransport& transport);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    CURL* get() const { return easy_.get(); }

   private:
    EtcdTransport& transport_;
    Easy easy_;
  };

  /// Posts `body` to the gateway's `method` on `member` with the login `token` (empty: none),
  /// within `timeout`; a good answer goes to `answer`. Raises StoreError for a certificate that
  /// does not verify or TLS settings that cannot be used, which no other member can cure.
  Attempt exchange(const Connection& connection, std::size_t member, const char* method,
                   const std::string& body, const std::string& token, Clock::duration timeout,
                   nlohmann::json& answer);

  /// Opens the watch of `body` on `member` and hands each message to `onMessage` until it
  /// returns false or `wait` has passed since the watch was created (a second at least if the
  /// cluster had revisions from `startRevision` on, whose events come after the creation).
  /// Answered once the watch was created and then ended; a watch not created within `left` is
  /// the member's failure. A BadAnswer from `onMessage` is raised.
  Attempt watch(const Connection& connection, std::size_t member, const std::string& body,
                std::uint64_t startRevision, const std::string& token, Clock::duration left,
                std::chrono::milliseconds wait, const std::function<bool(const Answer&)>& onMessage,
                nlohmann::json& answer);

 private:
  struct ListCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

  // The CA, the client certificate and its key, read once through their checked folders.
  struct TlsFiles {
    std::string ca;
    std::string cert;
    std::string key;
  };

  Easy take();
  void giveBack(Easy easy);
  const TlsFiles& tlsFiles();
  HeaderList prepare(CURL* handle, std::size_t member, const char* method, const std::string& body,
                     const std::string& token, Clock::duration timeout, curl_write_callback write,
                     void* sink, char* words) const;
  void refuseTransport(CURLcode result, std::size_t member, const std::string& error) const;

  EtcdSettings settings_;
  std::vector<std::string> urls_;
  std::mutex poolMutex_;
  std::vector<Easy> idle_;
  std::mutex tlsMutex_;
  bool tlsRead_ = false;
  TlsFiles tls_;
};

}  // namespace persist
