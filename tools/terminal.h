// What the vimo tool needs of the terminal and of signals, with a POSIX and a Windows
// implementation: echo turned off while a secret is typed, and a stop request for watch.
#pragma once

#include <string>

#include "secret.h"

namespace vimo_tool {

/// Makes standard input and output carry bytes as they are (no newline translation).
void useBinaryStandardStreams();

/// Returns true if standard input is a terminal.
bool inputIsTerminal();

/// Turns off the echo of standard input, a terminal, for its lifetime. The terminal is restored
/// by the destructor and also when a signal (Ctrl-C included) ends the process meanwhile: the
/// handler restores it and raises the signal again. On POSIX systems a stop (Ctrl-Z) restores
/// it too before the process stops, and when the process is continued in the foreground (fg)
/// echo goes off again and the prompt is shown again; what was typed before it is dropped.
/// Raises std::runtime_error if echo cannot be turned off.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  /// Writes `text` to standard error as the prompt of the line typed next, and again when the
  /// process is continued after a stop.
  void prompt(const std::string& text);
};

/// Reads one line that is typed at the terminal on standard input, without its line end, into
/// `line`'s own memory; returns false at end of input with nothing typed. A line that was being
/// typed when the process stopped is dropped: the entry starts again at the prompt shown after
/// the stop. Raises std::runtime_error for a read error.
bool readTypedLine(SecretString& line);

/// From now on, an interrupt or a termination request (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break and
/// closing the console on Windows) does not end the process but sets a flag.
void catchStopRequests();

/// Returns true once a stop was requested.
bool stopRequested();

}  // namespace vimo_tool
