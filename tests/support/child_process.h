// Child processes for the durable-store tests: the tool or a writer, run with settings of the
// test's own, their output read back by the parent.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vimo_test {

/// How to start a child beside the program and its arguments.
struct ChildOptions {
  std::vector<std::string> environment;  ///< NAME=VALUE, before the parent's own
  std::string input;                     ///< written to its standard input, which then closes
  std::string folder;                    ///< its working folder, if not the parent's
};

/// A child process whose standard output and error the parent reads, merged.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// The next line of output, without its newline; false at the end.
  bool readLine(std::string& line);

  /// The rest of the output.
  std::string readAll();

  void kill();
  /// Stops the child (SIGSTOP) and returns once it has stopped.
  void stop();
  /// Lets a stopped child go on.
  void resume();

  /// Waits for the end and returns the wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
};

/// The exit code of a child that ran to its end, or -1 if a signal ended it.
int exitCode(int status);

/// Limits the size of the files that child processes started in this scope may write, as a full
/// disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace vimo_test
