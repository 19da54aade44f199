// vimo::keyType against the rule of the key form: valid exactly when ":/" occurs and no ":"
// follows its first occurrence; the type is the bytes before it; broken keys give their record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "assertion/assertion_mode.h"
#include "vimo/vimo.h"

namespace {

const std::string firstCheck = "Did not find the type in the key: [index != std::string::npos]";
const std::string secondCheck = "Invalid key: [key.find(\":\", index + 1) == std::string::npos]";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  assertion::setMode(assertion::Mode::raise);
  const std::string key(reinterpret_cast<const char*>(data), size);

  std::size_t separator = size;  // the first ":/", found byte by byte
  for (std::size_t i = 0; i + 1 < size && separator == size; ++i) {
    if (key[i] == ':' && key[i + 1] == '/') {
      separator = i;
    }
  }
  bool colonInRest = false;
  for (std::size_t i = separator + 2; i < size; ++i) {
    colonInRest = colonInRest || key[i] == ':';
  }

  try {
    const std::string type = vimo::keyType(key);
    if (separator == size || colonInRest || type != key.substr(0, separator)) {
      __builtin_trap();
    }
  } catch (const assertion::FatalError& record) {
    const std::string& expected = separator == size ? firstCheck : secondCheck;
    if ((separator != size && !colonInRest) || record.message() != expected ||
        record.component() != "VIMO" || record.function() != "vimo::keyType" ||
        record.line() <= 0) {
      __builtin_trap();
    }
  }
  return 0;
}
