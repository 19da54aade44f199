// The system's own text for a Windows error code.
#include "windows_error.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace persist {

// Turns a Windows error code into one line of text: the system allocates and fills the message,
// the tail is trimmed and the number is appended.
std::string windowsError(unsigned long code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : std::string();
  LocalFree(text);
  // System messages usually end in a period and CR LF, so code 5 gives "Access is denied (error
  // 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  const std::string number = "(error " + std::to_string(code) + ")";
  return message.empty() ? number : message + " " + number;
}

}  // namespace persist
