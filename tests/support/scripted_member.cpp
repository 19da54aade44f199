// The scripted member: a loopback listener, a thread for each connection, HTTP/1.1 read by hand,
// plain or through OpenSSL.
#include "support/scripted_member.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vimo_test {
namespace {

// How long one wait for the peer lasts before the member checks whether it is to stop.
constexpr int waitMilliseconds = 50;

// A loopback TCP socket bound to a port of the system's choice, which goes to `port`.
int boundSocket(int& port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, which lets the system choose one; getsockname then reads
  // back which it took.
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (socket >= 0) {
      ::close(socket);
    }
    throw std::runtime_error("no free loopback port");
  }
  port = ntohs(address.sin_port);
  return socket;
}

// Waits until `socket` is readable (or writable, with `write`); false once `stopping` is set.
bool ready(int socket, const std::atomic<bool>& stopping, bool write = false) {
  while (!stopping) {
    // The short timeout bounds how long a stop goes unnoticed. A poll that times out or is
    // interrupted just goes round again, while an error or hang-up on the socket counts as ready,
    // so that the following read reports it.
    pollfd entry{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    if (::poll(&entry, 1, waitMilliseconds) > 0) {
      return true;
    }
  }
  return false;
}

// The value of header `name` (lower case) in `head`, or "".
std::string header(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The line break before the name and the colon after it make only a whole header name match, so
  // "length" is not found inside "content-length". The search runs on the lower-case copy, but the
  // value is cut from `head` and keeps its case.
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) {
    return "";
  }
  // Skips the two bytes of the line break and the colon: for "content-length", 14 characters, the
  // value starts at `at` + 17, with any leading space still in it.
  const std::size_t start = at + 3 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

void run(const std::string& command) {
  // The parentheses make the redirection cover every command of a chain joined by &&, not just the
  // last.
  if (std::system(("(" + command + ") >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

// One accepted connection, plain or TLS; closed with it.
class Connection {
 public:
  // Takes over `socket`, which the destructor closes. Without `tls`, `ssl_` stays null, and that
  // is what each method checks to choose plain HTTP.
  Connection(int socket, SSL_CTX* tls) : socket_(socket) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, socket_);
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) {
      // SSL_set_fd does not hand the socket over to OpenSSL, so it still has to be closed
      // separately below.
      SSL_free(ssl_);
    }
    ::close(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, if any; false if it fails or the member stops first.
  bool handshake(const std::atomic<bool>& stopping) {
    if (ssl_ == nullptr) {
      return true;
    }
    // In non-blocking mode SSL_accept returns when it would wait, and the waiting is done in
    // ready(), which notices a stop. On a blocking socket, a peer that connects and says nothing
    // would hold the thread and with it the member's destructor. The old flags come back
    // afterwards, because receive and send count on a blocking socket.
    const int flags = ::fcntl(socket_, F_GETFL);
    ::fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    bool done = false;
    for (;;) {
      const int result = SSL_accept(ssl_);
      if (result == 1) {
        done = true;
        break;
      }
      const int error = SSL_get_error(ssl_, result);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          !ready(socket_, stopping, error == SSL_ERROR_WANT_WRITE)) {
        break;
      }
    }
    // OpenSSL's error queue belongs to the thread, and an entry left in it could make a later
    // SSL_get_error misreport an unrelated call.
    ERR_clear_error();
    ::fcntl(socket_, F_SETFL, flags);
    return done;
  }

  // Waits until bytes can be read; false once `stopping` is set.
  bool readable(const std::atomic<bool>& stopping) const {
    // OpenSSL may already hold decrypted bytes that the socket no longer shows. Polling alone
    // would then wait for bytes that have already arrived.
    return (ssl_ != nullptr && SSL_pending(ssl_) > 0) || ready(socket_, stopping);
  }

  // Reads what is there, up to `size` bytes; 0 or less when the peer is gone.
  long receive(char* buffer, std::size_t size) {
    if (ssl_ == nullptr) {
      return static_cast<long>(::recv(socket_, buffer, size, 0));
    }
    const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
    ERR_clear_error();
    return got;
  }

  // Sends all of `bytes`; false if the peer is gone.
  bool send(const std::string& bytes) {
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error. SSL_write has no such flag,
      // which is why serve() also blocks SIGPIPE in each connection's thread.
      return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    }
    const bool sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                      static_cast<int>(bytes.size());
    ERR_clear_error();
    return sent;
  }

 private:
  int socket_;
  SSL* ssl_ = nullptr;
};

Reply healthyAnswer(const std::string& method, const std::string& body) {
  if (method == "auth/authenticate") {
    return Reply::answer(200, R"({"token":"scripted.1"})");
  }
  if (method == "lease/grant") {
    return Reply::answer(200, R"({"ID":"7587","TTL":"120"})");
  }
  if (method == "kv/txn" && writes(body)) {
    // The decision holds; a removal's look at its key, the last of the decision's requests,
    // finds nothing.
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json writes =
        request.is_object()
            ? request.value("/success/0/request_txn/success"_json_pointer, nlohmann::json::array())
            : nlohmann::json::array();
    const nlohmann::json* decided =
        writes.is_array() && !writes.empty() && writes.back().contains("request_txn") ? &writes
                                                                                      : nullptr;
    nlohmann::json decision = {{"succeeded", true}};
    if (decided != nullptr) {
      decision["responses"] = nlohmann::json(decided->size() - 1, nlohmann::json::object());
      decision["responses"].push_back({{"response_txn", nlohmann::json::object()}});
    }
    return Reply::answer(
        200,
        nlohmann::json{{"succeeded", true}, {"responses", {{{"response_txn", decision}}}}}.dump());
  }
  if (method == "kv/txn") {
    // The reads of the transaction, each finding nothing.
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    const std::size_t reads =
        request.is_object() && request.contains("success") ? request["success"].size() : 0;
    nlohmann::json responses = nlohmann::json::array();
    for (std::size_t read = 0; read < reads; ++read) {
      responses.push_back({{"response_range", {{"header", {{"revision", "1"}}}}}});
    }
    return Reply::answer(200, nlohmann::json{{"header", {{"revision", "1"}}},
                                             {"succeeded", true},
                                             {"responses", responses}}
                                  .dump());
  }
  return Reply::answer(200, R"({"header":{"revision":"1"}})");
}

std::string base64(const std::string& bytes) {
  // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock adds a
  // terminating zero. Four bytes need 4 * 2 + 1 = 9 characters of room; the resize to the returned
  // length, 8, drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

bool writes(const std::string& body) { return body.find("request_txn") != std::string::npos; }

Reply forward(const std::string& endpoint, const Request& request, const std::string& client) {
  const std::string key = client.substr(0, client.rfind('.')) + ".key";
  const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_client_method()),
                                                             SSL_CTX_free);
  if (context == nullptr ||
      SSL_CTX_use_certificate_chain_file(context.get(), client.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot use the client certificate " + client);
  }
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(
      static_cast<std::uint16_t>(std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str())));
  if (socket < 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (socket >= 0) {
      ::close(socket);
    }
    throw std::runtime_error("cannot reach the member " + endpoint);
  }
  const timeval patience{5, 0};  // a member that hangs fails the forwarding, not the test's end
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  const std::unique_ptr<SSL, void (*)(SSL*)> tls(SSL_new(context.get()), SSL_free);
  SSL_set_fd(tls.get(), socket);
  // HTTP/1.0: the member closes the connection after its answer, which is then read whole.
  const std::string token = header(request.head, "authorization");
  const std::string sent = "POST /v3/" + request.method + " HTTP/1.0\r\nHost: " + endpoint +
                           "\r\nContent-Type: application/json\r\n" +
                           (token.empty() ? "" : "Authorization:" + token + "\r\n") +
                           "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" +
                           request.body;
  std::string answer;
  if (SSL_connect(tls.get()) == 1 &&
      SSL_write(tls.get(), sent.data(), static_cast<int>(sent.size())) ==
          static_cast<int>(sent.size())) {
    char buffer[4096];
    int got = 0;
    while ((got = SSL_read(tls.get(), buffer, sizeof buffer)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ERR_clear_error();
  ::close(socket);
  const std::size_t end = answer.find("\r\n\r\n");
  if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
    throw std::runtime_error("the member " + endpoint + " answered nothing");
  }
  return Reply::answer(std::atoi(answer.substr(answer.find(' ') + 1).c_str()),
                       answer.substr(end + 4));
}

MemberCertificate makeMemberCertificate(const std::string& folder, const std::string& ca,
                                        const std::string& name, const std::string& subject) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string in = "cd '" + folder + "' && ";
  if (!std::filesystem::exists(folder + "/" + ca + ".crt")) {
    run(in + "openssl req -x509 " + key + " -keyout " + ca + ".key -out " + ca +
        ".crt -subj /CN=" + ca + " -days 2");
  }
  std::ofstream(folder + "/" + name + ".ext") << "subjectAltName=" << subject << "\n"
                                              << "extendedKeyUsage=serverAuth\n";
  run(in + "openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" +
      name + " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
      ".key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".crt");
  return {folder + "/" + name + ".crt", folder + "/" + name + ".key"};
}

ScriptedMember::ScriptedMember(const std::function<Reply(const std::string& method)>& script,
                               const MemberCertificate* tls)
    : ScriptedMember(
          [script](const std::string& method, const std::string&) { return script(method); }, tls) {
}

ScriptedMember::ScriptedMember(const Script& script, const MemberCertificate* tls)
    : ScriptedMember(RequestScript([script](const Request& request) {
                       return script(request.method, request.body);
                     }),
                     tls) {}

ScriptedMember::ScriptedMember(RequestScript script, const MemberCertificate* tls)
    : script_(std::move(script)) {
  if (tls != nullptr) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(tls_);
      throw std::runtime_error("a scripted member cannot use the certificate " + tls->certFile);
    }
  }
  listener_ = boundSocket(port_);
  if (::listen(listener_, 8) != 0) {
    ::close(listener_);
    SSL_CTX_free(tls_);
    throw std::runtime_error("a scripted member cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedMember::~ScriptedMember() {
  // The order matters: the flag ends serve(), which joins the connection threads before it
  // returns. Only after the join is nobody using the listener and the TLS context, so they can be
  // released.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(tls_);
}

std::string ScriptedMember::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedMember::methods() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return methods_;
}

std::string ScriptedMember::received() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

void ScriptedMember::serve() {
  std::vector<std::thread> conversations;
  while (ready(listener_, stopping_)) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket >= 0) {
      conversations.emplace_back([this, socket] {
        // A write to a peer that has gone raises SIGPIPE in the writing thread: kept pending
        // there rather than ending the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Connection connection(socket, tls_);
        if (connection.handshake(stopping_)) {
          converse(connection);
        }
      });
    }
  }
  // Threads of finished connections also stay in the list until here. The rest end once their
  // waits see `stopping_`, so this join relies on the flag being set.
  for (std::thread& conversation : conversations) {
    conversation.join();
  }
}

void ScriptedMember::converse(Connection& connection) {
  std::string pending;
  Request request;
  while (readRequest(connection, pending, request)) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      methods_.push_back(request.method);
    }
    const Reply reply = script_(request);
    if (reply.kind == Reply::Kind::hangUp) {
      return;
    }
    if (reply.kind == Reply::Kind::silence) {
      char byte = 0;
      while (connection.readable(stopping_) && connection.receive(&byte, 1) > 0) {
      }
      return;
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                               " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size() + reply.rest.size()) + "\r\n\r\n" +
                               reply.body;
    if (!connection.send(answer)) {
      return;
    }
    if (!reply.rest.empty()) {
      std::this_thread::sleep_for(reply.pause);
      if (!connection.send(reply.rest)) {
        return;
      }
    }
  }
}

// Reads one request whole into `request`; `pending` keeps the bytes after it. False when the
// peer closes first, or the member stops.
bool ScriptedMember::readRequest(Connection& connection, std::string& pending, Request& request) {
  const auto fill = [&] {
    char buffer[4096];
    if (!connection.readable(stopping_)) {
      return false;
    }
    const long got = connection.receive(buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    const std::lock_guard<std::mutex> guard(mutex_);
    received_.append(buffer, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t end = 0;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return false;
    }
  }
  const std::string head = pending.substr(0, end + 2);
  const std::size_t length =
      static_cast<std::size_t>(std::strtoul(header(head, "content-length").c_str(), nullptr, 10));
  while (pending.size() < end + 4 + length) {
    if (!fill()) {
      return false;
    }
  }
  request.head = head;
  request.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  const std::size_t path = head.find("/v3/");
  request.method =
      path == std::string::npos ? "" : head.substr(path + 4, head.find(' ', path) - path - 4);
  return true;
}

RefusingPort::RefusingPort() { socket_ = boundSocket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vimo_test
