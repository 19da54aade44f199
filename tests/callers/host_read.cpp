// A caller that includes vimo/vimo.h before the host's <unistd.h> and reads its standard input:
// read(STDIN_FILENO, buffer, n) with a char buffer is the host's read, not ambiguous with the
// flat read, and the flat read is still there beside it.
#include "vimo/vimo.h"

#include <unistd.h>

#include <type_traits>

long readInput(char (&buffer)[64]) {
  static_assert(std::is_same_v<decltype(read(STDIN_FILENO, buffer, sizeof buffer)),
                               decltype(read(STDIN_FILENO, static_cast<void*>(buffer), 64u))>,
                "the host's read answers");
  return static_cast<long>(read(STDIN_FILENO, buffer, sizeof buffer));
}

void readAttribute(char (&buffer)[64]) {
  static_assert(std::is_void_v<decltype(read("a:/b", buffer, 64))>, "the flat read answers");
  read("display:/brightness", buffer, static_cast<int>(sizeof buffer));
}
