// A real three-member etcd cluster for the etcd store's tests: loopback ports, a temporary
// folder, TLS with certificates made by openssl, logins on. Stopped whatever happens.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/port_lease.h"

namespace vimo_test {

/// Starts the cluster and waits until it serves; its destructor kills every member and removes
/// the folder, and a member dies with the test program if that is killed first. A member dies
/// with the thread that started it, too: make and restart the cluster on the main thread.
class EtcdCluster {
 public:
  static constexpr int size = 3;

  /// Options beside the defaults: flags added to every member's command line.
  explicit EtcdCluster(std::vector<std::string> extraFlags = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  /// "etcd://..." for `members` (indexes, in that order) and `prefix`.
  std::string setting(const std::string& prefix, const std::vector<int>& members = {0, 1, 2}) const;

  /// NAME=VALUE pairs that point a store at the cluster's CA, client certificate and login, and
  /// at `keyFile` for the secrets.
  std::vector<std::string> environment(const std::string& keyFile) const;

  /// Sets environment() in this process.
  void useEnvironment(const std::string& keyFile) const;

  /// Kills member `member` with SIGKILL and waits for it.
  void kill(int member);

  /// Starts member `member` again on its data, and waits until it serves.
  void restart(int member);

  /// Stops member `member` with SIGSTOP: its sockets stay open and the kernel still takes in
  /// connections and requests, but nothing answers until resume(). The destructor kills a
  /// stopped member as any other.
  void pause(int member);

  /// Lets a paused member go on with SIGCONT.
  void resume(int member);

  /// The index of the member that leads now; waits for an election if need be.
  int leader() const;

  /// Runs etcdctl as the cluster's administrator on the members that run; returns its output.
  std::string etcdctl(const std::string& arguments) const;

  /// The cluster's folder; files of the tests may go there too.
  const std::string& folder() const { return folder_; }

  /// A CA file that signed none of the members' certificates.
  std::string otherCa() const { return folder_ + "/other-ca.crt"; }

  std::string clientEndpoint(int member) const;

 private:
  void startMembers();
  void start(int member);
  void waitUntilServing(const std::vector<int>& members) const;
  std::string runningEndpoints() const;

  std::string folder_;
  std::vector<std::string> extraFlags_;
  std::optional<PortLease> clientPorts_[size];
  std::optional<PortLease> peerPorts_[size];
  pid_t pids_[size]{-1, -1, -1};
};

/// Sets the environment variable `name` for one scope, and restores what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  /// Unsets `name` for one scope.
  explicit ScopedVariable(const char* name);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace vimo_test
