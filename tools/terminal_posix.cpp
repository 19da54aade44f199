// The terminal and signals of the vimo tool on POSIX systems.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "terminal.h"

namespace vimo_tool {
namespace {

// The terminal's settings before echo went off, for the signal handler to restore.
termios savedTerminal{};
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction savedActions[sizeof endingSignals / sizeof endingSignals[0]];

extern "C" void restoreAndRaise(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);  // NOLINT(cert-err33-c): nothing to do if it fails here
  ::raise(signal);
}

// Restores the terminal and the signal actions that EchoOff found.
void restoreTerminal() {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  for (std::size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
    ::sigaction(endingSignals[i], &savedActions[i], nullptr);
  }
}

volatile std::sig_atomic_t stop = 0;

extern "C" void requestStop(int) { stop = 1; }

}  // namespace

void useBinaryStandardStreams() {}

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

EchoOff::EchoOff() {
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    throw std::runtime_error(std::string("cannot turn off the echo of the terminal: ") +
                             std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = restoreAndRaise;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
    ::sigaction(endingSignals[i], &action, &savedActions[i]);
  }
  termios silent = savedTerminal;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent) != 0) {
    const int error = errno;
    restoreTerminal();
    throw std::runtime_error(std::string("cannot turn off the echo of the terminal: ") +
                             std::strerror(error));
  }
}

EchoOff::~EchoOff() { restoreTerminal(); }

bool readTypedLine(std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (got == 0) {
      return !line.empty();
    }
    if (c == '\n') {
      return true;
    }
    line += c;
  }
}

void catchStopRequests() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() { return stop != 0; }

}  // namespace vimo_tool
