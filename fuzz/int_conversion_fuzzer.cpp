// The int listener's conversion against std::strtoll clamped to 32 bits, on random byte strings.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vimo/vimo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  int deliveries = 0;
  int delivered = 0;
  const vimo::Notification<int> listener("k", [&](int number) {
    ++deliveries;
    delivered = number;
  });
  listener("k", value);

  long long expected = std::strtoll(value.c_str(), nullptr, 10);  // reads up to the first zero
  expected = expected > INT_MAX ? INT_MAX : expected < INT_MIN ? INT_MIN : expected;
  if (deliveries != 1 || delivered != expected) {
    __builtin_trap();
  }
  listener("K", value);  // another key: no delivery
  if (deliveries != 1) {
    __builtin_trap();
  }
  return 0;
}
