// What the vimo tool needs of the terminal and of signals, with a POSIX and a Windows
// implementation: echo turned off while a secret is typed, and a stop request for watch.
#pragma once

#include <string>

namespace vimo_tool {

/// Makes standard input and output carry bytes as they are (no newline translation).
void useBinaryStandardStreams();

/// Returns true if standard input is a terminal.
bool inputIsTerminal();

/// Turns off the echo of standard input, a terminal, for its lifetime. The terminal is restored
/// by the destructor and also when a signal (Ctrl-C included) ends the process meanwhile: the
/// handler restores it and raises the signal again. Raises std::runtime_error if echo cannot be
/// turned off.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

/// Reads one line that is typed at the terminal on standard input, without its line end;
/// returns false at end of input with nothing typed. Raises std::runtime_error for a read error.
bool readTypedLine(std::string& line);

/// From now on, an interrupt or a termination request (SIGINT, SIGTERM; Ctrl-C, Ctrl-Break and
/// closing the console on Windows) does not end the process but sets a flag.
void catchStopRequests();

/// Returns true once a stop was requested.
bool stopRequested();

}  // namespace vimo_tool
