// The terminal and signals of the vimo tool on POSIX systems.
#include <pthread.h>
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

// The terminal's settings before echo went off, for the signal handlers to restore.
termios savedTerminal{};
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Ctrl-Z, and the continuation after any stop. SIGTTIN and SIGTTOU keep their default: they stop
// a job in the background, which has no echo of its own turned off, as the shell has the
// terminal; the continuation in the foreground turns it off.
constexpr int jobSignals[] = {SIGTSTP, SIGCONT};
constexpr std::size_t endingCount = sizeof endingSignals / sizeof endingSignals[0];
constexpr std::size_t jobCount = sizeof jobSignals / sizeof jobSignals[0];
struct sigaction savedActions[endingCount + jobCount];

// Set while an EchoOff lives: echo is to be off while the process has the terminal.
volatile std::sig_atomic_t quiet = 0;
// How often echo was turned off again after a stop; a line being read then is dropped.
volatile std::sig_atomic_t resumes = 0;
// The prompt to show again after a stop, or null; promptText holds it while it is set.
std::string promptText;
const char* volatile shownPrompt = nullptr;

extern "C" void restoreAndRaise(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);  // NOLINT(cert-err33-c): nothing to do if it fails here
  ::raise(signal);
}

// True if the process may change the terminal: it is in the foreground, or the terminal is not
// its controlling terminal and so has no foreground at all.
bool inForeground() {
  const pid_t group = ::tcgetpgrp(STDIN_FILENO);
  return group == ::getpgrp() || group < 0;
}

// Writes `text` to standard error, whole; safe in a signal handler.
void writeError(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t wrote = ::write(STDERR_FILENO, text, left);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    text += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
}

// After a stop: the shell that took the terminal meanwhile turned echo on again, so it goes off
// once more and the prompt is shown again. The flush drops what was typed before the prompt.
// Only in the foreground: a job in the background that changed the terminal would change it
// under the shell (the kernel lets it whenever SIGTTOU is blocked, as in a handler).
extern "C" void resume(int /*signal*/) {
  const int error = errno;
  termios now{};
  if (quiet != 0 && inForeground() && ::tcgetattr(STDIN_FILENO, &now) == 0 &&
      (now.c_lflag & static_cast<tcflag_t>(ECHO)) != 0) {
    now.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &now);
    resumes = resumes + 1;
    const char* const prompt = shownPrompt;
    if (prompt != nullptr) {
      writeError(prompt);
    }
  }
  errno = error;
}

// Ctrl-Z: gives the terminal back as it was, dropping a line half typed so that the shell does
// not read it, stops the process with the default action, and resumes it when it is continued.
extern "C" void stopAndResume(int signal) {
  const int error = errno;
  if (quiet != 0 && inForeground()) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  }
  struct sigaction stopping {};
  stopping.sa_handler = SIG_DFL;
  sigemptyset(&stopping.sa_mask);
  struct sigaction mine {};
  ::sigaction(signal, &stopping, &mine);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  // The signal is blocked in its own handler; unblocked, it stops the process at once.
  ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::raise(signal);
  ::pthread_sigmask(SIG_BLOCK, &own, nullptr);
  ::sigaction(signal, &mine, nullptr);
  // SIGCONT's own handler may run only later (ThreadSanitizer holds it back until the read of
  // the terminal returns), so the resume is done here too; the second finds echo off already.
  resume(SIGCONT);
  errno = error;
}

// Restores the terminal and the signal actions that EchoOff found.
void restoreTerminal() {
  quiet = 0;
  shownPrompt = nullptr;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  for (std::size_t i = 0; i < endingCount; ++i) {
    ::sigaction(endingSignals[i], &savedActions[i], nullptr);
  }
  for (std::size_t i = 0; i < jobCount; ++i) {
    ::sigaction(jobSignals[i], &savedActions[endingCount + i], nullptr);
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
  // Each handler runs with the others blocked, so none interrupts another.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  for (const int signal : endingSignals) {
    sigaddset(&action.sa_mask, signal);
  }
  for (const int signal : jobSignals) {
    sigaddset(&action.sa_mask, signal);
  }
  action.sa_handler = restoreAndRaise;
  for (std::size_t i = 0; i < endingCount; ++i) {
    ::sigaction(endingSignals[i], &action, &savedActions[i]);
  }
  action.sa_handler = stopAndResume;
  ::sigaction(SIGTSTP, &action, &savedActions[endingCount]);
  action.sa_handler = resume;
  ::sigaction(SIGCONT, &action, &savedActions[endingCount + 1]);
  quiet = 1;
  termios silent = savedTerminal;
  silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  int result = 0;
  while ((result = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent)) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    restoreTerminal();
    throw std::runtime_error(std::string("cannot turn off the echo of the terminal: ") +
                             std::strerror(error));
  }
}

EchoOff::~EchoOff() { restoreTerminal(); }

void EchoOff::prompt(const std::string& text) {
  shownPrompt = nullptr;
  promptText = text;
  writeError(promptText.c_str());
  shownPrompt = promptText.c_str();
}

bool readTypedLine(SecretString& line) {
  line.clear();
  for (std::sig_atomic_t seen = resumes;;) {
    // Each byte is read straight into the line's own memory, never through a copy.
    line.push_back('\0');
    const ssize_t got = ::read(STDIN_FILENO, &line.back(), 1);
    if (seen != resumes) {
      // Typed before a stop: the entry starts again at the prompt shown since.
      seen = resumes;
      line.erase(0, line.size() - 1);
    }
    if (got == 1 && line.back() != '\n') {
      continue;
    }
    line.pop_back();
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    return got == 1 || !line.empty();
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
