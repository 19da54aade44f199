// The transport: the pool of libcurl connections, TLS from memory, one request or watch stream.
#include "etcd_transport.h"

#include <sodium.h>
#include <sys/types.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "guarded_file.h"
#include "printable.h"

namespace persist {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A member that accepts no connection within this time gives way to the next one.
constexpr std::chrono::milliseconds connectLimit{1000};
// How long a watch whose start lies before the cluster's revision waits at least: the history
// after its start comes right after its creation, and a watch asked not to wait still gives it.
constexpr std::chrono::milliseconds historyWait{1000};

constexpr off_t mebibyte = off_t{1} << 20;
constexpr GuardedFile caRule{"the etcd CA file", etcdCaVariable, false, mebibyte, "1 MiB"};
constexpr GuardedFile certRule{"the etcd client certificate", etcdCertVariable, false, mebibyte,
                               "1 MiB"};
constexpr GuardedFile certKeyRule{"the etcd client key", etcdCertKeyVariable, true, mebibyte,
                                  "1 MiB"};

void startCurl() {
  static std::once_flag once;
  static CURLcode started = CURLE_OK;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (started != CURLE_OK) {
    throw StoreError("persist: the HTTP client library does not start");
  }
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// The messages of a watch stream, one JSON object a line, handed on as they complete.
struct WatchStream {
  const std::function<bool(const Answer&)>* onMessage = nullptr;
  std::uint64_t startRevision = 0;
  std::string pending;
  bool created = false;
  bool historyPending = false;  // the cluster had revisions at and after the start
  Clock::time_point createdAt;
  bool stopped = false;
  std::string failure;
  std::exception_ptr error;

  CURLcode follow(CURL* handle, Clock::time_point createBy, std::chrono::milliseconds wait) const;

  // Returns false to end the stream; raises BadAnswer for a message of another shape.
  bool take(const std::string& line) {
    const Json parsed = Json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      failure = "a watch message that is not JSON";
      return false;
    }
    const Answer message(parsed);
    const Answer sentError = message.object("error");
    if (sentError.present()) {
      failure = sentError.text("message");
      failure = failure.empty() ? "an error" : failure;
      return false;
    }
    const Answer result = message.object("result").present() ? message.object("result") : message;
    if (result.flag("created")) {
      created = true;
      createdAt = Clock::now();
      historyPending = result.object("header").number("revision") >= startRevision;
    }
    stopped = !(*onMessage)(result);
    return !stopped;
  }
};

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer that `handle` is set up for until it ends, the watch is not created by
// `createBy`, or `wait` has passed since it was; the last two end it as a timeout.
CURLcode WatchStream::follow(CURL* handle, Clock::time_point createBy,
                             std::chrono::milliseconds wait) const {
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (multi == nullptr || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OPERATION_TIMEDOUT;
  for (int running = 1;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi.get(), &queued);
      result = message != nullptr ? message->data.result : CURLE_RECV_ERROR;
      break;
    }
    const Clock::time_point until =
        created ? createdAt + (historyPending ? std::max(wait, historyWait) : wait) : createBy;
    const Clock::time_point now = Clock::now();
    if (now >= until) {
      break;
    }
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                       std::chrono::milliseconds(1);
    curl_multi_poll(multi.get(), nullptr, 0,
                    static_cast<int>(std::min<std::int64_t>(pause.count(), 1000)), nullptr);
  }
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

std::size_t appendWatch(char* data, std::size_t size, std::size_t count, void* sink) {
  auto& stream = *static_cast<WatchStream*>(sink);
  stream.pending.append(data, size * count);
  try {
    std::size_t end = 0;
    while ((end = stream.pending.find('\n')) != std::string::npos) {
      const std::string line = stream.pending.substr(0, end);
      stream.pending.erase(0, end + 1);
      if (line.find_first_not_of(" \r") != std::string::npos && !stream.take(line)) {
        return 0;  // ends the transfer
      }
    }
  } catch (...) {
    stream.error = std::current_exception();
    return 0;
  }
  return size * count;
}

long milliseconds(Clock::duration duration) {
  return static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

// Whether any byte of the failed transfer's request went out. libcurl counts the bytes it sent,
// over every connection the transfer used, so a transfer that failed before (no connection, no
// TLS handshake) left nothing that a member could act on.
bool requestWentOut(CURL* handle) {
  long sent = 0;
  return curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent > 0;
}

// Hands libcurl a copy of `bytes` for `option`.
void setBlob(CURL* handle, CURLoption option, const std::string& bytes) {
  curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
  if (curl_easy_setopt(handle, option, &blob) != CURLE_OK) {
    throw StoreError("persist: the HTTP client library cannot take a certificate from memory");
  }
}

// libcurl's words for a failed transfer, and the handle let go of the request's buffers.
std::string finish(CURL* handle, CURLcode result, const char* words, long& status) {
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return words[0] != '\0' ? words : curl_easy_strerror(result);
}

}  // namespace

EtcdTransport::EtcdTransport(const EtcdSettings& settings) : settings_(settings) {
  const char* scheme = settings_.caFile.empty() ? "http://" : "https://";
  for (const std::string& endpoint : settings_.endpoints) {
    urls_.push_back(scheme + endpoint + "/v3/");
  }
}

EtcdTransport::~EtcdTransport() { sodium_memzero(tls_.key.data(), tls_.key.size()); }

EtcdTransport::Connection::Connection(EtcdTransport& transport)
    : transport_(transport), easy_(transport.take()) {}

EtcdTransport::Connection::~Connection() { transport_.giveBack(std::move(easy_)); }

EtcdTransport::Easy EtcdTransport::take() {
  {
    const std::lock_guard<std::mutex> guard(poolMutex_);
    if (!idle_.empty()) {
      Easy easy = std::move(idle_.back());
      idle_.pop_back();
      return easy;
    }
  }
  const TlsFiles& files = tlsFiles();
  startCurl();
  Easy easy(curl_easy_init());
  if (easy == nullptr) {
    throw StoreError("persist: the HTTP client library cannot make a connection");
  }
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // A proxy sees plain HTTP whole and could forge values: none that the environment names
  // (http_proxy, ALL_PROXY and the like), only the one of our own setting, for every member.
  curl_easy_setopt(handle, CURLOPT_PROXY, settings_.proxy.c_str());
  if (!settings_.proxy.empty()) {
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");  // nor does NO_PROXY pass it by
  }
  if (!settings_.caFile.empty()) {
    // The cluster's own CA alone, from memory. libcurl's default bundle and folder are
    // cleared, and with a CA in memory neither OpenSSL's defaults (SSL_CERT_FILE,
    // SSL_CERT_DIR) nor libcurl's cache of CA files take part.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    setBlob(handle, CURLOPT_CAINFO_BLOB, files.ca);
  }
  if (!settings_.certFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
    setBlob(handle, CURLOPT_SSLCERT_BLOB, files.cert);
    setBlob(handle, CURLOPT_SSLKEY_BLOB, files.key);
  }
  return easy;
}

void EtcdTransport::giveBack(Easy easy) {
  const std::lock_guard<std::mutex> guard(poolMutex_);
  idle_.push_back(std::move(easy));
}

// Every connection gets the TLS files from memory, so that libcurl never opens a file by its name.
const EtcdTransport::TlsFiles& EtcdTransport::tlsFiles() {
  const std::lock_guard<std::mutex> guard(tlsMutex_);
  if (!tlsRead_) {
    if (!settings_.caFile.empty()) {
      tls_.ca = readGuardedFile(settings_.caFile, caRule);
    }
    if (!settings_.certFile.empty()) {
      tls_.cert = readGuardedFile(settings_.certFile, certRule);
      tls_.key = readGuardedFile(settings_.certKeyFile, certKeyRule);
    }
    tlsRead_ = true;
  }
  return tls_;
}

// Sets up `handle` to send `body` to `method` on `member`, the answer's bytes to `write`; the
// returned headers and `words` (libcurl's error text) must outlive the transfer.
EtcdTransport::HeaderList EtcdTransport::prepare(CURL* handle, std::size_t member,
                                                 const char* method, const std::string& body,
                                                 const std::string& token, Clock::duration timeout,
                                                 curl_write_callback write, void* sink,
                                                 char* words) const {
  HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // No "Expect: 100-continue" round trip before a large body.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (!token.empty()) {
    headers.reset(curl_slist_append(headers.release(), ("Authorization: " + token).c_str()));
  }
  words[0] = '\0';
  curl_easy_setopt(handle, CURLOPT_URL, (urls_[member] + method).c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, words);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(timeout));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   milliseconds(std::min<Clock::duration>(timeout, connectLimit)));
  return headers;
}

// A transport failure that no other member can cure is raised here.
void EtcdTransport::refuseTransport(CURLcode result, std::size_t member,
                                    const std::string& error) const {
  if (result == CURLE_PEER_FAILED_VERIFICATION) {
    throw StoreError("persist: the certificate of etcd member " + settings_.endpoints[member] +
                     " does not verify against " + printable(settings_.caFile) + ": " + error);
  }
  if (result == CURLE_SSL_CERTPROBLEM || result == CURLE_SSL_CACERT_BADFILE ||
      result == CURLE_SSL_CIPHER || result == CURLE_UNSUPPORTED_PROTOCOL) {
    throw StoreError("persist: the TLS settings of the etcd store cannot be used: " + error);
  }
}

Attempt EtcdTransport::exchange(const Connection& connection, std::size_t member,
                                const char* method, const std::string& body,
                                const std::string& token, Clock::duration timeout, Json& answer) {
  CURL* handle = connection.get();
  std::string text;
  char words[CURL_ERROR_SIZE];
  const HeaderList headers =
      prepare(handle, member, method, body, token, timeout, appendBody, &text, words);
  const CURLcode result = curl_easy_perform(handle);
  long status = 0;
  const std::string error = finish(handle, result, words, status);
  if (result != CURLE_OK) {
    refuseTransport(result, member, error);
    return judgeBrokenTransfer(error, requestWentOut(handle));
  }
  return judgeAnswer(status, text, answer);
}

Attempt EtcdTransport::watch(const Connection& connection, std::size_t member,
                             const std::string& body, std::uint64_t startRevision,
                             const std::string& token, Clock::duration left,
                             std::chrono::milliseconds wait,
                             const std::function<bool(const Answer&)>& onMessage, Json& answer) {
  CURL* handle = connection.get();
  WatchStream stream;
  stream.onMessage = &onMessage;
  stream.startRevision = startRevision;
  char words[CURL_ERROR_SIZE];
  // The stream's own timeout outlasts the longest that follow() waits, so that it never cuts
  // the wait for the history short.
  const HeaderList headers =
      prepare(handle, member, "watch", body, token, left + std::max(wait, historyWait), appendWatch,
              &stream, words);
  const CURLcode result = stream.follow(handle, Clock::now() + left, wait);
  long status = 0;
  const std::string error = finish(handle, result, words, status);
  if (stream.error != nullptr) {
    std::rethrow_exception(stream.error);
  }
  if (stream.created && (stream.stopped || result == CURLE_OPERATION_TIMEDOUT)) {
    Attempt attempt;
    attempt.outcome = Attempt::Outcome::answered;
    answer = Json::object();
    return attempt;
  }
  if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
    if (!stream.failure.empty()) {
      return judgeBrokenTransfer(stream.failure, false);  // the stream broke off
    }
    return judgeAnswer(status, stream.pending, answer);
  }
  refuseTransport(result, member, error);
  return judgeBrokenTransfer(error, false);
}

}  // namespace persist
