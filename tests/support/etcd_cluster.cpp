// The test cluster: certificates, members as child processes, etcdctl for the checks.
#include "support/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace vimo_test {
namespace {

using Clock = std::chrono::steady_clock;

// Goes into the password file, the creation of the root user and the --user flag of etcdctl, so
// the three agree.
constexpr const char* rootPassword = "root-password-of-the-test";

// Runs `command` with sh and returns its output; raises if it fails and `mustWork`.
std::string shell(const std::string& command, bool mustWork = true) {
  // The parentheses make 2>&1 cover every command of an && chain rather than the last alone, so
  // the output carries the errors of each.
  std::FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run: " + command);
  }
  std::string output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  // Any status but 0 counts as failure, be it an exit code, a signal or pclose's own -1; callers
  // that poll pass mustWork as false and judge the text instead.
  const int status = ::pclose(pipe);
  if (mustWork && status != 0) {
    throw std::runtime_error("failed: " + command + "\n" + output);
  }
  return output;
}

// A CA and, signed by it, a certificate for the members and one for the clients.
void makeCertificates(const std::string& folder) {
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Both authorities sign themselves, but only ca signs the certificates below; nothing made here
  // chains to other-ca.
  for (const char* ca : {"ca", "other-ca"}) {
    shell("cd " + folder + " && openssl req -x509 " + key + " -keyout " + ca + ".key -out " + ca +
          ".crt -subj /CN=" + ca + "-of-the-test -days 2");
  }
  // The temporary stream closes at the end of the statement, so openssl finds the file complete.
  // The address must match the one clientEndpoint() gives, or clients refuse the member's
  // certificate.
  std::ofstream(folder + "/extensions") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        << "extendedKeyUsage=serverAuth,clientAuth\n";
  // etcd's gateway refuses a client certificate with a common name (it would stand for a user).
  for (const auto& [name, subject] : {std::pair<std::string, std::string>{"member", "/CN=member"},
                                      std::pair<std::string, std::string>{"client", "/O=client"}}) {
    shell("cd " + folder + " && openssl req " + key + " -keyout " + name + ".key -out " + name +
          ".csr -subj " + subject + " && openssl x509 -req -in " + name +
          ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile extensions -out " + name +
          ".crt");
  }
  std::ofstream(folder + "/password") << rootPassword << "\n";
  std::filesystem::permissions(folder + "/password", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
}

}  // namespace

EtcdCluster::EtcdCluster(std::vector<std::string> extraFlags) : extraFlags_(std::move(extraFlags)) {
  // mkdtemp writes the name it chose over the XXXXXX, which is why the string is mutable and
  // becomes the folder afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vimo-etcd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make the cluster's folder");
  }
  folder_ = pattern;
  try {
    makeCertificates(folder_);
    // A member that could not bind its ports ends at once (a program that leases no ports took
    // one first): the cluster starts again on other ports, in folders of its own.
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
      try {
        startMembers();
        break;
      } catch (const std::exception&) {
        // The data folders must go because a member that finds one keeps the membership stored
        // there, with the old peer ports, and ignores the new --initial-cluster. Certificates and
        // logs stay for the next attempt.
        for (int member = 0; member < size; ++member) {
          kill(member);
          std::filesystem::remove_all(folder_ + "/m" + std::to_string(member));
        }
        // The third failure goes on to the outer handler, which removes the whole folder.
        if (attempt == attempts) {
          throw;
        }
      }
    }
    // etcd enables authentication only once a root user exists, so these two calls keep this
    // order.
    etcdctl("user add root --interactive=false --new-user-password=" + std::string(rootPassword));
    etcdctl("auth enable");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the members and the folder are cleaned
    // up here.
    for (int member = 0; member < size; ++member) {
      kill(member);
    }
    std::filesystem::remove_all(folder_);
    throw;
  }
}

// All ports are taken before the first start, since start() writes the peer port of every member
// into each one's --initial-cluster.
void EtcdCluster::startMembers() {
  // The ports stay leased while the cluster lives: a member restarted binds them again.
  for (int member = 0; member < size; ++member) {
    clientPorts_[member] = PortLease::take();
    peerPorts_[member] = PortLease::take();
  }
  for (int member = 0; member < size; ++member) {
    // All members start before any is waited for: a health check needs a quorum, which the first
    // member alone cannot reach.
    start(member);
  }
  waitUntilServing({0, 1, 2});
}

// The members are killed and reaped first, so none writes into the folder while it is removed; the
// error code keeps a failed removal from throwing out of the destructor.
EtcdCluster::~EtcdCluster() {
  for (int member = 0; member < size; ++member) {
    kill(member);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string EtcdCluster::clientEndpoint(int member) const {
  return "127.0.0.1:" + std::to_string(clientPorts_[member]->port());
}

std::string EtcdCluster::setting(const std::string& prefix, const std::vector<int>& members) const {
  std::string endpoints;
  for (const int member : members) {
    endpoints += (endpoints.empty() ? "" : ",") + clientEndpoint(member);
  }
  return "etcd://" + endpoints + "/" + prefix;
}

// Apart from `keyFile`, the paths lie in the cluster's folder and are valid only while the cluster
// lives.
std::vector<std::string> EtcdCluster::environment(const std::string& keyFile) const {
  return {"VIMO_ETCD_CA=" + folder_ + "/ca.crt",
          "VIMO_ETCD_CERT=" + folder_ + "/client.crt",
          "VIMO_ETCD_KEY=" + folder_ + "/client.key",
          "VIMO_ETCD_USER=root",
          "VIMO_ETCD_PASSWORD_FILE=" + folder_ + "/password",
          "VIMO_KEY_FILE=" + keyFile};
}

// Overwrites the variables of the test process itself and does not restore them.
void EtcdCluster::useEnvironment(const std::string& keyFile) const {
  for (const std::string& pair : environment(keyFile)) {
    // Splits at the first equals sign, so a value may hold others: VIMO_KEY_FILE=/tmp/a=b yields
    // the value /tmp/a=b.
    const std::size_t equals = pair.find('=');
    ::setenv(pair.substr(0, equals).c_str(), pair.substr(equals + 1).c_str(), 1);
  }
}

// Returns as soon as the process is forked, without waiting for it to serve. The ports must be
// leased, and an earlier process of this member killed, since its pid is overwritten.
void EtcdCluster::start(int member) {
  const std::string name = "m" + std::to_string(member);
  std::string cluster;
  for (int other = 0; other < size; ++other) {
    cluster += (cluster.empty() ? "m" : ",m") + std::to_string(other) +
               "=http://127.0.0.1:" + std::to_string(peerPorts_[other]->port());
  }
  const std::string client = "https://" + clientEndpoint(member);
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPorts_[member]->port());
  // etcd demands an election timeout of at least five times the heartbeat; 500 against 50 ms keeps
  // that and elects quickly. The --initial flags do no harm on a restart, as etcd ignores them
  // once the data folder holds a member.
  std::vector<std::string> arguments = {"etcd",
                                        "--name=" + name,
                                        "--data-dir=" + folder_ + "/" + name,
                                        "--listen-client-urls=" + client,
                                        "--advertise-client-urls=" + client,
                                        "--listen-peer-urls=" + peer,
                                        "--initial-advertise-peer-urls=" + peer,
                                        "--initial-cluster=" + cluster,
                                        "--initial-cluster-token=vimo-test",
                                        "--initial-cluster-state=new",
                                        "--cert-file=" + folder_ + "/member.crt",
                                        "--key-file=" + folder_ + "/member.key",
                                        "--trusted-ca-file=" + folder_ + "/ca.crt",
                                        "--client-cert-auth",
                                        "--heartbeat-interval=50",
                                        "--election-timeout=500",
                                        "--auth-token=simple",
                                        "--auth-token-ttl=2"};
  // Coming last, an extra flag overrides a single-valued one of the same name above.
  arguments.insert(arguments.end(), extraFlags_.begin(), extraFlags_.end());
  const std::string log = folder_ + "/" + name + ".log";
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("cannot start an etcd member");
  }
  // Linux ties the death signal to the thread that forked, so members must be started from a
  // thread that outlives them. If etcd cannot be run, _exit(127) ends the child without running
  // the test's exit handlers, and waitUntilServing() reports it as ended.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, however the test ends
    // Appending keeps the log of earlier runs across a restart. The descriptor itself closes on
    // exec, while its copies at 1 and 2 stay open.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(output, 1);
    ::dup2(output, 2);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ::execvp("etcd", argv.data());
    ::_exit(127);
  }
  pids_[member] = pid;
}

// SIGKILL ends a paused member too. Waiting reaps it, so its ports are free on return, and the -1
// makes a second call do nothing. The data folder stays for restart().
void EtcdCluster::kill(int member) {
  if (pids_[member] > 0) {
    ::kill(pids_[member], SIGKILL);
    ::waitpid(pids_[member], nullptr, 0);
    pids_[member] = -1;
  }
}

// The member's sockets stay open, so clients meet silence rather than a refused connection. Its
// pid is kept, so runningEndpoints() still lists it.
void EtcdCluster::pause(int member) {
  if (pids_[member] > 0) {
    ::kill(pids_[member], SIGSTOP);
    ::waitpid(pids_[member], nullptr, WUNTRACED);  // until it has stopped
  }
}

void EtcdCluster::resume(int member) {
  if (pids_[member] > 0) {
    ::kill(pids_[member], SIGCONT);
  }
}

// For a member that was killed: it returns on its old ports with its old data. Enough others must
// run for a quorum, or the wait fails.
void EtcdCluster::restart(int member) {
  start(member);
  waitUntilServing({member});
}

std::string EtcdCluster::runningEndpoints() const {
  std::string endpoints;
  for (int member = 0; member < size; ++member) {
    if (pids_[member] > 0) {
      endpoints += (endpoints.empty() ? "https://" : ",https://") + clientEndpoint(member);
    }
  }
  return endpoints;
}

// The arguments reach the shell as they are, so the caller quotes what needs it; a failing command
// raises with its output.
std::string EtcdCluster::etcdctl(const std::string& arguments) const {
  return shell("ETCDCTL_API=3 etcdctl --endpoints=" + runningEndpoints() + " --cacert=" + folder_ +
               "/ca.crt --cert=" + folder_ + "/client.crt --key=" + folder_ +
               "/client.key --user=root:" + rootPassword + " --command-timeout=5s " + arguments);
}

void EtcdCluster::waitUntilServing(const std::vector<int>& members) const {
  // One deadline for the whole list, not 30 seconds for each member.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (const int member : members) {
    const std::string command = "ETCDCTL_API=3 etcdctl --endpoints=https://" +
                                clientEndpoint(member) + " --cacert=" + folder_ +
                                "/ca.crt --cert=" + folder_ + "/client.crt --key=" + folder_ +
                                "/client.key --command-timeout=1s endpoint health";
    // An "is unhealthy" answer does not contain the text searched for, so it counts as not yet
    // serving.
    while (shell(command, false).find("is healthy") == std::string::npos) {
      // WNOWAIT leaves an ended member to be reaped by kill(). With WNOHANG, waitid also returns 0
      // when nothing has ended, leaving si_pid at 0, hence the comparison with the pid.
      siginfo_t ended{};
      const bool exited = ::waitid(P_PID, static_cast<id_t>(pids_[member]), &ended,
                                   WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          ended.si_pid == pids_[member];
      if (exited || Clock::now() > deadline) {
        throw std::runtime_error("etcd member " + std::to_string(member) +
                                 (exited ? " ended as it started" : " does not serve"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

int EtcdCluster::leader() const {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    const std::string output =
        shell("ETCDCTL_API=3 etcdctl --endpoints=" + runningEndpoints() + " --cacert=" + folder_ +
                  "/ca.crt --cert=" + folder_ + "/client.crt --key=" + folder_ +
                  "/client.key --user=root:" + rootPassword +
                  " --command-timeout=1s endpoint status -w json",
              false);
    // Parsing without exceptions turns output that is not JSON, such as an error message, into a
    // value that is no array, and the loop tries again.
    const nlohmann::json statuses = nlohmann::json::parse(output, nullptr, false);
    if (statuses.is_array()) {
      for (const auto& status : statuses) {
        const auto& inner = status["Status"];
        // The header names the member that answered, so equal ids mean that this member takes
        // itself for the leader.
        if (inner["leader"] == inner["header"]["member_id"]) {
          const std::string endpoint = status["Endpoint"].get<std::string>();
          for (int member = 0; member < size; ++member) {
            if (endpoint == "https://" + clientEndpoint(member)) {
              return member;
            }
          }
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the etcd cluster elects no leader");
}

// The delegated constructor saves the old value first, so the destructor can restore it.
ScopedVariable::ScopedVariable(const char* name, const std::string& value) : ScopedVariable(name) {
  ::setenv(name, value.c_str(), 1);
}

// Only the pointer to the name is kept, so the name must outlive this object.
ScopedVariable::ScopedVariable(const char* name) : name_(name) {
  const char* old = std::getenv(name);
  if (old != nullptr) {
    // Copied before unsetenv, which may invalidate what getenv returned; had_ tells a variable set
    // to an empty text from one not set.
    old_ = old;
    had_ = true;
  }
  ::unsetenv(name);
}

ScopedVariable::~ScopedVariable() {
  if (had_) {
    ::setenv(name_, old_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

}  // namespace vimo_test
