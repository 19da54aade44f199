// Loopback ports that no other test takes between choosing a port and binding it: a port is
// leased by an exclusive lock on a file of its own, which every test that leases ports respects,
// and the lock ends with its holder, however that ends.
#pragma once

namespace vimo_test {

/// A loopback port held for the life of the lease. Leases are taken below the range from which
/// the kernel gives connections their ports (32768 on), so only leases compete for them.
class PortLease {
 public:
  /// Leases the lowest port whose lock is free and on which nothing listens now.
  static PortLease take();

  ~PortLease();
  PortLease(PortLease&& other) noexcept;
  PortLease& operator=(PortLease&& other) noexcept;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;

  int port() const { return port_; }

 private:
  PortLease(int port, int lock) : port_(port), lock_(lock) {}

  int port_;
  int lock_;  ///< the locked file's descriptor; its close ends the lease
};

}  // namespace vimo_test
