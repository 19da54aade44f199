// The terminal and signals of the vimo tool on Windows: the console's echo, and its control
// events in place of signals.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "terminal.h"

namespace vimo_tool {
namespace {

HANDLE input() { return ::GetStdHandle(STD_INPUT_HANDLE); }

// The console's input mode before echo went off, for the control handler to restore.
DWORD savedMode = 0;

// Restores the echo, then lets the next handler end the process.
BOOL WINAPI restoreOnControl(DWORD) {
  ::SetConsoleMode(input(), savedMode);
  return FALSE;
}

volatile LONG stop = 0;

BOOL WINAPI requestStop(DWORD) {
  ::InterlockedExchange(&stop, 1);
  return TRUE;
}

}  // namespace

void useBinaryStandardStreams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

// A console, not merely a character device: _isatty says yes to NUL too.
bool inputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(input(), &mode) != 0;
}

EchoOff::EchoOff() {
  if (::GetConsoleMode(input(), &savedMode) == 0) {
    throw std::runtime_error("cannot turn off the echo of the console: error " +
                             std::to_string(::GetLastError()));
  }
  ::SetConsoleCtrlHandler(restoreOnControl, TRUE);
  if (::SetConsoleMode(input(), savedMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) == 0) {
    const DWORD error = ::GetLastError();
    ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
    throw std::runtime_error("cannot turn off the echo of the console: error " +
                             std::to_string(error));
  }
}

EchoOff::~EchoOff() {
  ::SetConsoleMode(input(), savedMode);
  ::SetConsoleCtrlHandler(restoreOnControl, FALSE);
}

// The console has no stop and continue, so the prompt is shown once.
void EchoOff::prompt(const std::string& text) { std::fputs(text.c_str(), stderr); }

bool readTypedLine(SecretString& line) {
  line.clear();
  for (;;) {
    const int c = std::getchar();
    if (c == EOF) {
      if (std::ferror(stdin) != 0) {
        throw std::runtime_error(std::string("cannot read standard input: ") +
                                 std::strerror(errno));
      }
      return !line.empty();
    }
    if (c == '\n') {
      // The console ends a typed line with CR LF.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      return true;
    }
    line += static_cast<char>(c);
  }
}

void catchStopRequests() { ::SetConsoleCtrlHandler(requestStop, TRUE); }

bool stopRequested() { return ::InterlockedCompareExchange(&stop, 0, 0) != 0; }

}  // namespace vimo_tool
