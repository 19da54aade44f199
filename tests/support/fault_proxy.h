// A TCP forwarder on a loopback port in front of one etcd member's client port, for faults of
// the network that need no root: it passes the bytes both ways, holds the clients' requests (and
// delivers them later, even after the client gave up), or swallows the member's answers. TLS
// passes through it untouched.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vimo_test {

class FaultProxy {
 public:
  enum class Mode {
    pass,            ///< forwards both ways
    holdRequests,    ///< reads nothing from clients until the mode changes
    swallowAnswers,  ///< drops what the member sends
  };

  /// Forwards to `target`, HOST:PORT on loopback; passes until told otherwise.
  explicit FaultProxy(const std::string& target);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  /// HOST:PORT, as a store setting names it.
  std::string endpoint() const;

  void setMode(Mode mode) { mode_ = mode; }

  /// Bytes forwarded to the member, and answers' bytes dropped, so far.
  long forwarded() const { return forwarded_; }
  long swallowed() const { return swallowed_; }

 private:
  void serve();
  void relay(int client);

  int targetPort_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::pass};
  std::atomic<bool> stopping_{false};
  std::atomic<long> forwarded_{0};
  std::atomic<long> swallowed_{0};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace vimo_test
