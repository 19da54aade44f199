// The etcd gateway client: one POST per request, members in turn, login renewed on expiry.
#include "etcd_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "guarded_file.h"
#include "owner_files.h"

namespace persist {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A member that accepts no connection within this time gives way to the next one.
constexpr std::chrono::milliseconds connectLimit{1000};
// The pause after every member has failed once, so that an election can end.
constexpr std::chrono::milliseconds roundPause{50};
// gRPC status codes that the gateway forwards and that another member or a retry may cure;
// resource exhaustion only as "too many requests", not as a message above the size limit.
constexpr std::uint64_t canceled = 1;
constexpr std::uint64_t deadlineExceeded = 4;
constexpr std::uint64_t resourceExhausted = 8;
constexpr std::uint64_t unavailable = 14;
constexpr std::uint64_t unauthenticated = 16;
// How long a watch whose start lies before the cluster's revision waits at least: the history
// after its start comes right after its creation, and a watch asked not to wait still gives it.
constexpr std::chrono::milliseconds historyWait{1000};

void startCurl() {
  static std::once_flag once;
  static CURLcode started = CURLE_OK;
  std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (started != CURLE_OK) {
    throw StoreError("persist: the HTTP client library does not start");
  }
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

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

constexpr off_t mebibyte = off_t{1} << 20;
constexpr GuardedFile caRule{"the etcd CA file", etcdCaVariable, false, mebibyte, "1 MiB"};
constexpr GuardedFile certRule{"the etcd client certificate", etcdCertVariable, false, mebibyte,
                               "1 MiB"};
constexpr GuardedFile certKeyRule{"the etcd client key", etcdCertKeyVariable, true, mebibyte,
                                  "1 MiB"};
constexpr GuardedFile passwordRule{"the etcd password file", etcdPasswordFileVariable, true, 4096,
                                   "4 KiB"};

// Reads the password in `file` (one trailing newline dropped).
std::string readPassword(const std::string& file) {
  std::string password = readGuardedFile(file, passwordRule);
  if (password.back() == '\n') {
    password.pop_back();
  }
  if (password.empty()) {
    throw StoreError("persist: the etcd password file " + printable(file) + " (" +
                     etcdPasswordFileVariable + ") holds nothing but a newline");
  }
  return password;
}

long milliseconds(Clock::duration duration) {
  return static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

// What one request to one member came to; an answer goes to a Json of the caller's.
struct Attempt {
  enum class Outcome { answered, memberFailed, loginExpired, refused };
  Outcome outcome = Outcome::memberFailed;
  std::string failure;
  bool undecided = false;  // the member may have acted on the request, or may still
};

// Whether any byte of the failed transfer's request went out. libcurl counts the bytes it sent,
// over every connection the transfer used, so a transfer that failed before (no connection, no
// TLS handshake) left nothing that a member could act on.
bool requestWentOut(CURL* handle) {
  long sent = 0;
  return curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent > 0;
}

}  // namespace

std::string toBase64(const std::string& bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating zero
  return text;
}

struct PERSIST_ETCD_NO_EXPORT EtcdClient::Impl {
  explicit Impl(const EtcdSettings& given) : settings(given) {
    const char* scheme = settings.caFile.empty() ? "http://" : "https://";
    for (const std::string& endpoint : settings.endpoints) {
      urls.push_back(scheme + endpoint + "/v3/");
    }
  }

  Easy take() {
    {
      const std::lock_guard<std::mutex> guard(poolMutex);
      if (!idle.empty()) {
        Easy easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    const TlsFiles& files = tlsFiles();  // a refused file refuses the call before any connection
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
    curl_easy_setopt(handle, CURLOPT_PROXY, settings.proxy.c_str());
    if (!settings.proxy.empty()) {
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "");  // nor does NO_PROXY pass it by
    }
    if (!settings.caFile.empty()) {
      // The cluster's own CA alone, from memory. libcurl's default bundle and folder are
      // cleared, and with a CA in memory neither OpenSSL's defaults (SSL_CERT_FILE,
      // SSL_CERT_DIR) nor libcurl's cache of CA files take part.
      curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
      setBlob(handle, CURLOPT_CAINFO_BLOB, files.ca);
    }
    if (!settings.certFile.empty()) {
      curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
      setBlob(handle, CURLOPT_SSLCERT_BLOB, files.cert);
      setBlob(handle, CURLOPT_SSLKEY_BLOB, files.key);
    }
    return easy;
  }

  // Hands libcurl a copy of `bytes` for `option`.
  static void setBlob(CURL* handle, CURLoption option, const std::string& bytes) {
    curl_blob blob{const_cast<char*>(bytes.data()), bytes.size(), CURL_BLOB_COPY};
    if (curl_easy_setopt(handle, option, &blob) != CURLE_OK) {
      throw StoreError("persist: the HTTP client library cannot take a certificate from memory");
    }
  }

  // The CA, the client certificate and its key, read once through their checked folders; every
  // connection gets them from memory, so that libcurl never opens a file by its name.
  struct TlsFiles {
    std::string ca;
    std::string cert;
    std::string key;
  };

  const TlsFiles& tlsFiles() {
    const std::lock_guard<std::mutex> guard(tlsMutex);
    if (!tlsRead) {
      if (!settings.caFile.empty()) {
        tls.ca = readGuardedFile(settings.caFile, caRule);
      }
      if (!settings.certFile.empty()) {
        tls.cert = readGuardedFile(settings.certFile, certRule);
        tls.key = readGuardedFile(settings.certKeyFile, certKeyRule);
      }
      tlsRead = true;
    }
    return tls;
  }

  void giveBack(Easy easy) {
    const std::lock_guard<std::mutex> guard(poolMutex);
    idle.push_back(std::move(easy));
  }

  // Sets up `handle` to send `body` to `method` on `member`, the answer's bytes to `write`; the
  // returned headers and `words` (libcurl's error text) must outlive the transfer.
  HeaderList prepare(CURL* handle, std::size_t member, const char* method, const std::string& body,
                     const std::string& token, Clock::duration timeout, curl_write_callback write,
                     void* sink, char* words) {
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    // No "Expect: 100-continue" round trip before a large body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!token.empty()) {
      headers.reset(curl_slist_append(headers.release(), ("Authorization: " + token).c_str()));
    }
    words[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_URL, (urls[member] + method).c_str());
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

  // libcurl's words for a failed transfer, and the handle let go of the request's buffers.
  static std::string finish(CURL* handle, CURLcode result, const char* words, long& status) {
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return words[0] != '\0' ? words : curl_easy_strerror(result);
  }

  // A transport failure that no other member can cure is raised here.
  void refuseTransport(CURLcode result, std::size_t member, const std::string& error) const {
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      throw StoreError("persist: the certificate of etcd member " + settings.endpoints[member] +
                       " does not verify against " + printable(settings.caFile) + ": " + error);
    }
    if (result == CURLE_SSL_CERTPROBLEM || result == CURLE_SSL_CACERT_BADFILE ||
        result == CURLE_SSL_CIPHER || result == CURLE_UNSUPPORTED_PROTOCOL) {
      throw StoreError("persist: the TLS settings of the etcd store cannot be used: " + error);
    }
  }

  // What an answer of `status` with body `text` comes to; a good one is parsed into `answer`.
  static Attempt judge(long status, const std::string& text, Json& answer) {
    Attempt attempt;
    answer = Json::parse(text, nullptr, false);
    if (status == 200 && answer.is_object()) {
      attempt.outcome = Attempt::Outcome::answered;
      return attempt;
    }
    std::uint64_t code = 0;
    attempt.failure = "HTTP status " + std::to_string(status) + " " +
                      printable(text.substr(0, text.find('\n')).substr(0, 200));
    if (answer.is_object()) {
      const Answer error(answer);
      code = error.number("code");
      const std::string message = error.text("message");
      attempt.failure = message.empty() ? attempt.failure : message;
    }
    // etcd stopped waiting for a proposal that it may still commit: the request timed out (etcd's
    // own deadline or the gateway's), was canceled, or the member stopped meanwhile.
    attempt.undecided = code == deadlineExceeded || code == canceled || status == 504 ||
                        attempt.failure.find("timed out") != std::string::npos ||
                        attempt.failure.find("server stopped") != std::string::npos;
    if (code == unauthenticated ||
        attempt.failure.find("revision of auth store is old") != std::string::npos) {
      attempt.outcome = Attempt::Outcome::loginExpired;
    } else if (code == unavailable || code == deadlineExceeded ||
               (code == resourceExhausted &&
                attempt.failure.find("too many requests") != std::string::npos) ||
               (code == 0 && (status >= 500 || status == 0))) {
      attempt.outcome = Attempt::Outcome::memberFailed;
    } else {
      attempt.outcome = Attempt::Outcome::refused;
    }
    return attempt;
  }

  Attempt exchange(CURL* handle, std::size_t member, const char* method, const std::string& body,
                   const std::string& token, Clock::duration timeout, Json& answer) {
    std::string text;
    char words[CURL_ERROR_SIZE];
    const HeaderList headers =
        prepare(handle, member, method, body, token, timeout, appendBody, &text, words);
    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    const std::string error = finish(handle, result, words, status);
    if (result != CURLE_OK) {
      refuseTransport(result, member, error);
      Attempt attempt;
      attempt.failure = error;
      attempt.undecided = requestWentOut(handle);
      return attempt;
    }
    return judge(status, text, answer);
  }

  // The login token, made once and again after it expires; empty without a user.
  std::string token(Clock::time_point deadline) {
    if (settings.user.empty()) {
      return "";
    }
    const std::lock_guard<std::mutex> guard(loginMutex);
    if (loginToken.empty()) {
      if (password.empty()) {
        password = readPassword(settings.passwordFile);
      }
      const Json request = {{"name", settings.user}, {"password", password}};
      run("auth/authenticate", request.dump(), "the login", deadline, false, Effect::reads,
          [this](const Answer& answer) {
            loginToken = answer.text("token");
            if (loginToken.empty()) {
              throw BadAnswer("etcd gave no token for the login of " + settings.user);
            }
          });
    }
    return loginToken;
  }

  void forgetToken(const std::string& expired) {
    const std::lock_guard<std::mutex> guard(loginMutex);
    if (loginToken == expired) {
      loginToken.clear();
    }
  }

  [[noreturn]] void noAnswer(const std::string& what, std::size_t member,
                             const std::string& failure) const {
    std::string members;
    for (const std::string& endpoint : settings.endpoints) {
      members += (members.empty() ? "" : ",") + endpoint;
    }
    throw StoreError("persist: no etcd member of " + members + " answered " + what + " within " +
                     std::to_string(settings.timeout.count()) + " ms; the last, " +
                     settings.endpoints[member] + ": " + failure);
  }

  [[noreturn]] void refused(const std::string& what, std::size_t member,
                            const std::string& failure) const {
    if (failure.find("authentication failed") != std::string::npos) {
      throw StoreError("persist: etcd member " + settings.endpoints[member] +
                       " refused the login of " + settings.user + ": " + failure);
    }
    const bool tooLarge = failure.find("too large") != std::string::npos ||
                          failure.find("larger than max") != std::string::npos;
    throw StoreError("persist: etcd member " + settings.endpoints[member] + " refused " + what +
                     (tooLarge ? " as too large for the cluster (its --max-request-bytes, "
                                 "1.5 MiB by default)"
                               : "") +
                     ": " + failure);
  }

  // The member a request starts with: the one that answered last.
  std::size_t startMember() const { return current.load() % urls.size(); }

  void nextMember(std::size_t failed) {
    std::size_t expected = failed;
    current.compare_exchange_strong(expected, (failed + 1) % urls.size());
  }

  // Pauses after a round in which every member failed, within the deadline.
  static void pauseAfterRound(std::size_t tried, std::size_t members, Clock::time_point deadline) {
    if (tried > 0 && tried % members == 0) {
      std::this_thread::sleep_until(std::min(deadline, Clock::now() + roundPause));
    }
  }

  // A connection lent to one request and given back to the pool afterwards.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), easy_(impl.take()) {}
    ~Lease() { impl_.giveBack(std::move(easy_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return easy_.get(); }

   private:
    Impl& impl_;
    Easy easy_;
  };

  // Runs `attempt(handle, member, token, time left, answer)` on one member after another until
  // one answers and `read` reads its answer whole, a member refuses, or the deadline passes. An
  // answer of another shape (BadAnswer) fails its member. A write fails with OutcomeUnknown once
  // a member may hold it undecided, as only an answer settles that.
  template <typename Try>
  void withMembers(const std::string& what, Clock::time_point deadline, bool withLogin,
                   Effect effect, const Try& attempt,
                   const std::function<void(const Answer&)>& read) {
    const Lease lease(*this);
    std::size_t member = startMember();
    std::size_t failed = member;
    std::string failure = "no answer";
    std::optional<std::size_t> undecided;  // a member that may hold the write unsettled
    Json answer;
    try {
      for (std::size_t tried = 0;; ++tried) {
        pauseAfterRound(tried, urls.size(), deadline);
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          noAnswer(what, failed, failure);
        }
        const std::string used = withLogin ? token(deadline) : std::string();
        // A request that a member holds (its leader died with the request) must leave time for
        // the others: each attempt gets a third of the deadline at most.
        const Attempt result = readWhole(
            [&] {
              return attempt(lease.get(), member, used,
                             std::min<Clock::duration>(left, settings.timeout / 3), answer);
            },
            answer, read);
        if (result.undecided && effect == Effect::writes) {
          undecided = member;
        }
        switch (result.outcome) {
          case Attempt::Outcome::answered:
            return;
          case Attempt::Outcome::loginExpired:
            if (withLogin) {
              forgetToken(used);
              failure = result.failure;
              failed = member;
              break;
            }
            [[fallthrough]];
          case Attempt::Outcome::refused:
            refused(what, member, result.failure);
          case Attempt::Outcome::memberFailed:
            failure = result.failure;
            failed = member;
            nextMember(member);
            member = (member + 1) % urls.size();
            break;
        }
      }
    } catch (const StoreError& error) {
      if (!undecided) {
        throw;
      }
      throw OutcomeUnknown(std::string(error.what()) + "; " + what + " was sent to etcd member " +
                           settings.endpoints[*undecided] +
                           " and no answer settled it, so it may or may not have taken effect: "
                           "read it back");
    }
  }

  // What `attempt()` came to, with an answer that `read` read whole; an answer of another shape
  // is a failure of its member, which may have acted on the request.
  template <typename Try>
  static Attempt readWhole(const Try& attempt, const Json& answer,
                           const std::function<void(const Answer&)>& read) {
    try {
      Attempt result = attempt();
      if (result.outcome == Attempt::Outcome::answered) {
        read(Answer(answer));
      }
      return result;
    } catch (const BadAnswer& error) {
      Attempt failed;
      failed.failure = error.what();
      failed.undecided = true;
      return failed;
    }
  }

  void run(const char* method, const std::string& body, const std::string& what,
           Clock::time_point deadline, bool withLogin, Effect effect,
           const std::function<void(const Answer&)>& read) {
    withMembers(
        what, deadline, withLogin, effect,
        [&](CURL* handle, std::size_t member, const std::string& used, Clock::duration left,
            Json& answer) { return exchange(handle, member, method, body, used, left, answer); },
        read);
  }

  // One watch on one member: answered once the watch was created and then ended.
  Attempt watchOn(CURL* handle, std::size_t member, const std::string& body,
                  std::uint64_t startRevision, const std::string& used, Clock::duration left,
                  std::chrono::milliseconds wait,
                  const std::function<bool(const Answer&)>& onMessage, Json& answer) {
    WatchStream stream;
    stream.onMessage = &onMessage;
    stream.startRevision = startRevision;
    char words[CURL_ERROR_SIZE];
    const HeaderList headers =
        prepare(handle, member, "watch", body, used, left + wait, appendWatch, &stream, words);
    const CURLcode result = stream.follow(handle, Clock::now() + left, wait);
    long status = 0;
    const std::string error = finish(handle, result, words, status);
    if (stream.error != nullptr) {
      std::rethrow_exception(stream.error);
    }
    Attempt attempt;
    if (stream.created && (stream.stopped || result == CURLE_OPERATION_TIMEDOUT)) {
      attempt.outcome = Attempt::Outcome::answered;
      answer = Json::object();
      return attempt;
    }
    if (result == CURLE_OK || result == CURLE_WRITE_ERROR) {
      if (!stream.failure.empty()) {
        attempt.failure = stream.failure;
        return attempt;  // the stream broke off: the member failed
      }
      return judge(status, stream.pending, answer);
    }
    refuseTransport(result, member, error);
    attempt.failure = error;
    return attempt;
  }

  EtcdSettings settings;
  std::vector<std::string> urls;
  std::atomic<std::size_t> current{0};
  std::mutex poolMutex;
  std::vector<Easy> idle;
  std::mutex tlsMutex;
  bool tlsRead = false;
  TlsFiles tls;
  std::mutex loginMutex;
  std::string loginToken;
  std::string password;
};

EtcdClient::EtcdClient(const EtcdSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

EtcdClient::~EtcdClient() {
  sodium_memzero(impl_->password.data(), impl_->password.size());
  sodium_memzero(impl_->tls.key.data(), impl_->tls.key.size());
}

void EtcdClient::post(const char* method, const Json& request, const std::string& what,
                      Effect effect, Clock::time_point deadline,
                      const std::function<void(const Answer&)>& read) {
  impl_->run(method, request.dump(), what, deadline, true, effect, read);
}

Clock::time_point EtcdClient::deadline() const { return Clock::now() + impl_->settings.timeout; }

void EtcdClient::watch(const Json& create, std::chrono::milliseconds wait,
                       const std::function<bool(const Answer&)>& onMessage) {
  const std::string body = Json{{"create_request", create}}.dump();
  const std::uint64_t startRevision =
      std::strtoull(create.value("start_revision", std::string("0")).c_str(), nullptr, 10);
  impl_->withMembers(
      "the watch", Clock::now() + impl_->settings.timeout, true, Effect::reads,
      [&](CURL* handle, std::size_t member, const std::string& used, Clock::duration left,
          Json& answer) {
        return impl_->watchOn(handle, member, body, startRevision, used, left, wait, onMessage,
                              answer);
      },
      [](const Answer&) {});
}

}  // namespace persist
