// The leases: one lock file per port in a folder of the user's own under /tmp (one fixed place,
// whatever TMPDIR a test sets), locked with flock, which ends when the last descriptor of it is
// closed, at the latest when the holder dies.
#include "support/port_lease.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vimo_test {
namespace {

constexpr int firstPort = 10000;
constexpr int endPort = 32768;  // the kernel's connections take their ports from here on

// The folder of the locks, made owner-only; one that is not the user's own folder is refused.
int lockFolder() {
  const std::string path = "/tmp/vimo-test-ports-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path);
  }
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (folder < 0 || ::fstat(folder, &status) != 0 || status.st_uid != ::getuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (folder >= 0) {
      ::close(folder);
    }
    throw std::runtime_error(path + " is not a folder of this user's own, writable by it alone");
  }
  return folder;
}

// Whether nothing listens on `port` of the loopback address now.
bool unbound(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    throw std::runtime_error("cannot make a socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool free = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return free;
}

}  // namespace

PortLease PortLease::take() {
  const int folder = lockFolder();
  for (int port = firstPort; port < endPort; ++port) {
    const int lock = ::openat(folder, std::to_string(port).c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      continue;  // not a file of ours: the port is left alone
    }
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && unbound(port)) {
      ::close(folder);
      return PortLease(port, lock);
    }
    ::close(lock);
  }
  ::close(folder);
  throw std::runtime_error("no loopback port left to lease");
}

PortLease::~PortLease() {
  if (lock_ >= 0) {
    ::close(lock_);
  }
}

PortLease::PortLease(PortLease&& other) noexcept
    : port_(other.port_), lock_(std::exchange(other.lock_, -1)) {}

PortLease& PortLease::operator=(PortLease&& other) noexcept {
  if (this != &other) {
    if (lock_ >= 0) {
      ::close(lock_);
    }
    port_ = other.port_;
    lock_ = std::exchange(other.lock_, -1);
  }
  return *this;
}

}  // namespace vimo_test
