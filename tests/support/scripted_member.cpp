// The scripted member: a loopback listener, a thread for each connection, HTTP/1.1 read by hand.
#include "support/scripted_member.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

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

// Waits until `socket` is readable; false once `stopping` is set.
bool readable(int socket, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{socket, POLLIN, 0};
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
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t start = at + 3 + name.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

ScriptedMember::ScriptedMember(std::function<Reply(const std::string& method)> script)
    : script_(std::move(script)) {
  listener_ = boundSocket(port_);
  if (::listen(listener_, 8) != 0) {
    ::close(listener_);
    throw std::runtime_error("a scripted member cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedMember::~ScriptedMember() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

std::string ScriptedMember::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedMember::methods() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return methods_;
}

void ScriptedMember::serve() {
  std::vector<std::thread> conversations;
  while (readable(listener_, stopping_)) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      conversations.emplace_back([this, connection] {
        converse(connection);
        ::close(connection);
      });
    }
  }
  for (std::thread& conversation : conversations) {
    conversation.join();
  }
}

void ScriptedMember::converse(int connection) {
  std::string pending;
  std::string method;
  while (readRequest(connection, pending, method)) {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      methods_.push_back(method);
    }
    const Reply reply = script_(method);
    if (reply.kind == Reply::Kind::hangUp) {
      return;
    }
    if (reply.kind == Reply::Kind::silence) {
      char byte = 0;
      while (readable(connection, stopping_) && ::recv(connection, &byte, 1, 0) > 0) {
      }
      return;
    }
    const std::string answer = "HTTP/1.1 " + std::to_string(reply.status) +
                               " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    if (::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(answer.size())) {
      return;
    }
  }
}

// Reads one request whole into `method` ("kv/put" for POST /v3/kv/put); `pending` keeps the
// bytes after it. False when the peer closes first, or the member stops.
bool ScriptedMember::readRequest(int connection, std::string& pending, std::string& method) {
  const auto fill = [&] {
    char buffer[4096];
    if (!readable(connection, stopping_)) {
      return false;
    }
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) {
      return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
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
  pending.erase(0, end + 4 + length);
  const std::size_t path = head.find("/v3/");
  method = path == std::string::npos ? "" : head.substr(path + 4, head.find(' ', path) - path - 4);
  return true;
}

RefusingPort::RefusingPort() { socket_ = boundSocket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vimo_test
