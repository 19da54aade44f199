// The leases of loopback ports for the test cluster: processes that lease ports at the same
// moment never share one, and a port that something listens on is not leased.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "support/port_lease.h"

namespace {

using vimo_test::PortLease;

// A child that waits until `start` ends, leases `count` ports, writes them to `results` and holds
// them until `release` ends.
[[noreturn]] void leaseInChild(const int start[2], const int results[2], const int release[2],
                               int count) {
  ::close(start[1]);
  ::close(results[0]);
  ::close(release[1]);
  char byte = 0;
  while (::read(start[0], &byte, 1) > 0) {
  }
  std::vector<int> ports;
  std::vector<PortLease> leases;
  try {
    for (int i = 0; i < count; ++i) {
      leases.push_back(PortLease::take());
      ports.push_back(leases.back().port());
    }
  } catch (...) {
    ::_exit(1);
  }
  const auto size = static_cast<std::size_t>(count) * sizeof(int);
  if (::write(results[1], ports.data(), size) != static_cast<ssize_t>(size)) {
    ::_exit(1);
  }
  while (::read(release[0], &byte, 1) > 0) {
  }
  ::_exit(0);
}

TEST(PortLease, ProcessesThatLeaseAtOnceNeverShareAPort) {
  constexpr int processes = 4;
  constexpr int each = 16;  // a write of them to a pipe is one write, never interleaved
  int start[2];
  int results[2];
  int release[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      leaseInChild(start, results, release, each);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  ::close(release[0]);
  ::close(start[1]);  // all of them lease now
  std::vector<int> ports(processes * each);
  std::size_t got = 0;
  const std::size_t wanted = ports.size() * sizeof(int);
  for (ssize_t n = 1; got < wanted && n > 0; got += static_cast<std::size_t>(n)) {
    n = ::read(results[0], reinterpret_cast<char*>(ports.data()) + got, wanted - got);
    if (n < 0) {
      break;
    }
  }
  ::close(results[0]);
  ::close(release[1]);  // the children end, and their leases with them
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed to lease";
  }
  ASSERT_EQ(got, wanted);
  const std::set<int> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), ports.size()) << "a port was leased to two processes";
  for (const int port : ports) {
    EXPECT_GE(port, 10000);
    EXPECT_LT(port, 32768);
  }
}

TEST(PortLease, APortThatSomethingListensOnIsNotLeased) {
  int port = 0;
  {
    const PortLease lease = PortLease::take();
    port = lease.port();
  }
  // The lowest free port, now taken by a listener that leases nothing.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const PortLease next = PortLease::take();
  EXPECT_NE(next.port(), port);
  ::close(listener);
}

}  // namespace
