// A child process for the etcd store's tests: reads COUNT changes of the change feed of the store
// that VIMO_STORE names, after POSITION, and prints each as one line as it arrives:
// "POSITION plain|secret set|removed PATH VALUE", path and value in hex. Exits 0 once it has
// printed COUNT, 1 if they do not come within 20 seconds or the store fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "persist/store.h"

namespace {

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "x";  // never empty, so that a line always has five fields
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    text += digits[value >> 4];
    text += digits[value & 15];
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: feed_reader POSITION COUNT\n");
    return 2;
  }
  std::uint64_t position = std::strtoull(argv[1], nullptr, 10);
  std::size_t left = std::strtoul(argv[2], nullptr, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  try {
    const auto store = persist::storeFromEnvironment();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
      for (const persist::Change& change :
           store->changesAfter(position, left, std::chrono::milliseconds(500))) {
        std::printf("%llu %s %s %s %s\n", static_cast<unsigned long long>(change.position),
                    change.kind == persist::Kind::plain ? "plain" : "secret",
                    change.removed ? "removed" : "set", hex(change.path).c_str(),
                    hex(change.value).c_str());
        std::fflush(stdout);
        position = change.position;
        --left;
      }
    }
  } catch (const std::exception& error) {
    std::printf("error %s\n", error.what());
    return 1;
  }
  return left == 0 ? 0 : 1;
}
