// A child process for the change-feed tests: reads the feed of the store the settings name, after
// position FROM, and prints each change as "POSITION<TAB>PATH<TAB>VALUE" (VALUE "(removed)" for a
// removal, "(secret)" for a secret's set) until it has printed COUNT changes; then exits 0. Exits
// 1 if 30 s pass without them, printing why.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "persist/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: feed_reader FROM COUNT\n");
    return 2;
  }
  std::uint64_t position = std::strtoull(argv[1], nullptr, 10);
  const unsigned long count = std::strtoul(argv[2], nullptr, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  try {
    const auto store = persist::storeFromEnvironment();
    unsigned long printed = 0;
    while (printed < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::printf("timed out after %lu changes\n", printed);
        return 1;
      }
      for (const persist::Change& change :
           store->changesAfter(position, count - printed, std::chrono::milliseconds(200))) {
        const std::string value = change.removed                         ? "(removed)"
                                  : change.kind == persist::Kind::secret ? "(secret)"
                                                                         : change.value;
        std::printf("%llu\t%s\t%s\n", static_cast<unsigned long long>(change.position),
                    change.path.c_str(), value.c_str());
        std::fflush(stdout);
        position = change.position;
        ++printed;
      }
    }
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
