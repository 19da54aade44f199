// Child processes started with posix_spawn.
#include "child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

// Runs a program with its standard streams on pipes and lets the test read its merged output and
// steer it with signals. The constructor sets up descriptors, arguments and environment, spawns
// the child, sends the whole input and closes that end. readLine and readAll share one stream, so
// each goes on where the other stopped. pid_ names the child until wait() collects it and sets -1,
// which tells the destructor that nothing is left to end. FileSizeLimit changes the parent's own
// limit, which children started in its scope inherit.
extern char** environ;

namespace vimo_test {

Child::Child(const std::vector<std::string>& arguments, const ChildOptions& options) {
  int outputEnds[2];
  int inputEnds[2];
  EXPECT_EQ(::pipe(outputEnds), 0);
  EXPECT_EQ(::pipe(inputEnds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputEnds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDERR_FILENO);
  // Comes after the duplicates, which keep the pipes open as 0, 1 and 2. If the child kept the
  // write end of its own input, it would never see the end of that input.
  for (const int end : {outputEnds[0], outputEnds[1], inputEnds[0], inputEnds[1]}) {
    posix_spawn_file_actions_addclose(&actions, end);
  }
  if (!options.folder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  }
  // The parent must survive a child that ends before it reads its input; the child gets the
  // default actions back.
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> env(options.environment);
  for (char** variable = environ; *variable != nullptr; ++variable) {
    env.emplace_back(*variable);
  }
  std::vector<char*> envp;
  // Pointers are taken once env is complete, since growing the vector could move the strings.
  for (auto& variable : env) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outputEnds[1]);
  ::close(inputEnds[0]);
  // Small inputs only: they fit the pipe, so the parent never waits for the child to read. A
  // child that has ended already does not get it.
  if (::write(inputEnds[1], options.input.data(), options.input.size()) < 0) {
    EXPECT_EQ(errno, EPIPE);
  }
  ::close(inputEnds[1]);
  output_ = ::fdopen(outputEnds[0], "r");
}

Child::~Child() {
  // A child not yet collected is killed first, so the wait cannot hang on one that is still
  // running or stopped.
  if (pid_ > 0) {
    kill();
    wait();
  }
  if (output_ != nullptr) {
    std::fclose(output_);
  }
}

bool Child::readLine(std::string& line) {
  line.clear();
  for (int c = std::fgetc(output_); c != EOF; c = std::fgetc(output_)) {
    if (c == '\n') {
      return true;
    }
    line += static_cast<char>(c);
  }
  // Output that ends without a newline still counts as a line: a final "ab" returns true, and the
  // next call returns false.
  return !line.empty();
}

std::string Child::readAll() {
  std::string text;
  char buffer[4096];
  for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, output_)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

void Child::kill() { ::kill(pid_, SIGKILL); }

void Child::stop() {
  ::kill(pid_, SIGSTOP);
  int status = 0;
  ::waitpid(pid_, &status, WUNTRACED);
}

void Child::resume() { ::kill(pid_, SIGCONT); }

int Child::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  rlimit limited = saved_;
  // Just the soft limit is lowered, so the destructor can raise it again without privileges.
  limited.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limited);
}

FileSizeLimit::~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

}  // namespace vimo_test
