// The forwarder: a thread that accepts, and one for each connection that polls both sockets.
#include "support/fault_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace vimo_test {
namespace {

// How long one poll lasts before the relay looks at its mode and whether to stop.
constexpr int pollMilliseconds = 20;
// How long a member's connection stays open after its client left: a request that the member
// reads late is then served as if the client still waited, as a slow network would have it.
constexpr std::chrono::seconds lingering{3};

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& target) {
  targetPort_ = std::atoi(target.substr(target.rfind(':') + 1).c_str());
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener_, 64) != 0) {
    if (listener_ >= 0) {
      ::close(listener_);
    }
    throw std::runtime_error("the fault proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  thread_.join();
  for (std::thread& relay : relays_) {
    relay.join();
  }
  ::close(listener_);
}

std::string FaultProxy::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::serve() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, pollMilliseconds) <= 0) {
      continue;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      const std::lock_guard<std::mutex> guard(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }
}

void FaultProxy::relay(int client) {
  const int member = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(targetPort_);
  if (member < 0 ||
      ::connect(member, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    if (member >= 0) {
      ::close(member);
    }
    return;
  }
  char buffer[16384];
  bool clientOpen = true;
  auto clientLeft = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!clientOpen && std::chrono::steady_clock::now() - clientLeft > lingering) {
      break;
    }
    const Mode mode = mode_;
    // Held requests stay in the kernel's buffer, to be read once the mode changes.
    const bool readClient = clientOpen && mode != Mode::holdRequests;
    pollfd entries[2] = {{member, POLLIN, 0}, {readClient ? client : -1, POLLIN, 0}};
    if (::poll(entries, 2, pollMilliseconds) <= 0) {
      continue;
    }
    if (entries[1].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        clientOpen = false;
        clientLeft = std::chrono::steady_clock::now();
      } else if (!sendAll(member, buffer, static_cast<std::size_t>(got))) {
        break;
      } else {
        forwarded_ += got;
      }
    }
    if (entries[0].revents != 0) {
      const ssize_t got = ::recv(member, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      if (mode == Mode::swallowAnswers || !clientOpen) {
        swallowed_ += got;
      } else if (!sendAll(client, buffer, static_cast<std::size_t>(got))) {
        clientOpen = false;
        clientLeft = std::chrono::steady_clock::now();
      }
    }
  }
  ::close(member);
  ::close(client);
}

}  // namespace vimo_test
