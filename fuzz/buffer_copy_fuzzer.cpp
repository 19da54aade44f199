// The flat read's buffer copy rule, for random results (zero bytes included) and sizes from -2 to
// beyond the result, with canary bytes before, inside and after the buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "persist/store.h"
#include "support/answering_store.h"
#include "vimo/vimo.h"

namespace {

vimo_test::AnsweringStore& store() {
  static const auto instance = [] {
    auto chosen = std::make_shared<vimo_test::AnsweringStore>();
    persist::useStore(chosen);
    return chosen;
  }();
  return *instance;
}

constexpr int guard = 8;

char canary(std::size_t position) { return static_cast<char>(0xA5 ^ (position * 7)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string result(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int bufferSize = static_cast<int>(data[0] % (result.size() + 6)) - 2;  // -2 .. n + 3
  store().answer = result;

  const std::size_t room = bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 0;
  std::vector<char> bytes(room + 2 * guard);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = canary(i);
  }
  read("any:/path", bytes.data() + guard, bufferSize);

  // The rule: count = min(n + 1, size) bytes of the result and its zero, then the last byte zero;
  // everything else as it was. Nothing at all for a size of 0 or less.
  std::vector<char> expected(bytes.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i] = canary(i);
  }
  if (bufferSize > 0) {
    const std::size_t count = std::min(result.size() + 1, room);
    for (std::size_t i = 0; i < count; ++i) {
      expected[guard + i] = i < result.size() ? result[i] : '\0';
    }
    expected[guard + room - 1] = '\0';
  }
  if (bytes != expected) {
    __builtin_trap();
  }
  return 0;
}
