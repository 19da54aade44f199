// vimo: reads and writes attributes of the store from the command line.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "assertion/assertion_mode.h"
#include "persist/sqlite_store.h"
#include "trace/trace_sink.h"
#include "vimo/vimo.h"

namespace {

// Exit codes, as the help text documents them.
constexpr int exitOk = 0;
constexpr int exitFailure = 1;  // the store failed
constexpr int exitUsage = 2;    // the command line is wrong
constexpr int exitBadKey = 3;   // key-type was given a broken key

constexpr const char* usage =
    "usage: vimo [--store FILE] [--trace] COMMAND [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  get PATH           print the plain attribute at PATH\n"
    "  set PATH VALUE     store VALUE as the plain attribute at PATH\n"
    "  get-secret PATH    print the secret attribute at PATH\n"
    "  set-secret PATH    store a secret read from standard input (one trailing newline\n"
    "                     dropped), or typed at a prompt without echo on a terminal\n"
    "  key-type KEY       print the type of a <type>:/<rest> key\n"
    "\n"
    "options:\n"
    "  --store FILE       use the store in FILE (default: $VIMO_STORE, else\n"
    "                     $XDG_DATA_HOME/vimo/attributes.db)\n"
    "  --trace            write the store session's trace records to stderr\n"
    "  --help             show this text\n"
    "  --version          show the version\n"
    "\n"
    "A missing attribute prints as an empty line. Exit codes: 0 done, 1 the store failed,\n"
    "2 wrong command line, 3 broken key.\n";

struct UsageError {
  std::string message;
};

// Writes `value` as raw bytes, then a newline.
void printValue(const std::string& value) {
  std::fwrite(value.data(), 1, value.size(), stdout);
  std::fputc('\n', stdout);
}

// Reads a secret: from a terminal at a prompt with echo off, else all of standard input with one
// trailing newline dropped. Never from the command line, where other users could see it.
std::string readSecretValue(const std::string& path) {
  std::string value;
  if (::isatty(STDIN_FILENO) != 0) {
    std::fprintf(stderr, "secret for %s: ", path.c_str());
    termios saved{};
    const bool quiet = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    std::getline(std::cin, value);
    if (quiet) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    std::fputc('\n', stderr);
    return value;
  }
  value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
    if (!value.empty() && value.back() == '\r') {
      value.pop_back();
    }
  }
  return value;
}

// Runs one command with its arguments.
void runCommand(const std::string& command, const std::vector<std::string>& arguments) {
  const auto expect = [&](std::size_t count) {
    if (arguments.size() != count) {
      throw UsageError{command + " takes " + std::to_string(count) + " argument" +
                       (count == 1 ? "" : "s")};
    }
  };
  if (command == "get") {
    expect(1);
    printValue(vimo::read(arguments[0]));
  } else if (command == "set") {
    expect(2);
    vimo::write(arguments[0], arguments[1]);
  } else if (command == "get-secret") {
    expect(1);
    printValue(vimo::readSecret(arguments[0]));
  } else if (command == "set-secret") {
    expect(1);
    vimo::writeSecret(arguments[0], readSecretValue(arguments[0]));
  } else if (command == "key-type") {
    expect(1);
    printValue(vimo::keyType(arguments[0]));
  } else {
    throw UsageError{"unknown command '" + command + "'"};
  }
}

int run(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::size_t next = 0;
  for (; next < words.size() && words[next].rfind("--", 0) == 0; ++next) {
    const std::string& option = words[next];
    if (option == "--help") {
      std::fputs(usage, stdout);
      return exitOk;
    }
    if (option == "--version") {
      std::printf("vimo %s\n", VIMO_VERSION);
      return exitOk;
    }
    if (option == "--trace") {
      trace::setLevel(1);
    } else if (option == "--store") {
      if (++next == words.size()) {
        throw UsageError{"--store needs a FILE"};
      }
      if (words[next].empty()) {
        throw UsageError{"--store was given an empty FILE name"};
      }
      ::setenv(persist::storeVariable, words[next].c_str(), 1);  // read on the first access
    } else {
      throw UsageError{"unknown option '" + option + "'"};
    }
  }
  if (next == words.size()) {
    throw UsageError{"no command given"};
  }
  for (const char* variable : {persist::storeVariable, persist::keyFileVariable}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value == '\0') {
      throw UsageError{std::string(variable) + " is set but empty"};
    }
  }
  const std::string command = words[next];
  runCommand(command,
             std::vector<std::string>(words.begin() + static_cast<long>(next) + 1, words.end()));
  vimo::disconnect();
  return std::fflush(stdout) == 0 ? exitOk : exitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  assertion::setMode(assertion::Mode::raise);
  // Past a file-size limit, a write then fails and the store reports it, as for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "vimo: %s\n%s", error.message.c_str(), usage);
    return exitUsage;
  } catch (const assertion::FatalError& error) {
    std::fprintf(stderr, "vimo: %s\n", error.message().c_str());
    return exitBadKey;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitFailure;
  }
}
