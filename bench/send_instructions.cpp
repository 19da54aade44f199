// Sends over 1,000 int listeners, through the library or by hand, for an instruction count
// (callgrind), which the machine's noise does not move.
//   send_instructions library|hand SENDS
#include <cstdlib>
#include <cstring>
#include <string>

#include "listeners.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "library") != 0 && std::strcmp(argv[1], "hand") != 0)) {
    return 2;
  }
  const bool library = std::strcmp(argv[1], "library") == 0;
  const long sends = std::strtol(argv[2], nullptr, 10);
  int sink = 0;
  const vimo::Notifications list = vimo_bench::listeners(1000, sink);
  const std::string key = vimo_bench::listenerKey(500);
  const std::string value = "42";
  for (long i = 0; i < sends; ++i) {
    if (library) {
      list.sendNotifications(key, value);
    } else {
      vimo_bench::sendByHand(list, key, value);
    }
  }
  return sink == 42 * sends ? 0 : 1;
}
