// The checked accessors of the gateway's answers.
#include "etcd_answer.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>

namespace persist {
namespace {

using Json = nlohmann::json;

// One shared null with static lifetime, so the pointer an Answer takes from it stays valid however
// long that view lives.
const Json& nothing() {
  static const Json none;
  return none;
}

}  // namespace

// Only the address of `json` is kept, so the parsed document must outlive this view and each view
// taken from it.
Answer::Answer(const Json& json) : json_(&json) {
  if (!json.is_object() && !json.is_null()) {
    throw BadAnswer("etcd sent an answer with a part that is no object");
  }
}

// `expected` completes the sentence after "is", so callers pass what was found wrong, such as "no
// list".
void Answer::wrongType(const char* name, const char* expected) {
  throw BadAnswer(std::string("etcd sent an answer whose field '") + name + "' is " + expected);
}

// A field sent as an explicit null comes back like a missing one, since the accessors test only
// for null.
const Json& Answer::field(const char* name) const {
  if (!json_->is_object()) {
    return nothing();
  }
  const auto found = json_->find(name);
  return found == json_->end() ? nothing() : *found;
}

Answer Answer::object(const char* name) const {
  const Json& value = field(name);
  if (!value.is_object() && !value.is_null()) {
    wrongType(name, "no object");
  }
  return Answer(value);
}

const Json& Answer::list(const char* name) const {
  const Json& value = field(name);
  if (!value.is_array() && !value.is_null()) {
    wrongType(name, "no list");
  }
  return value;
}

std::size_t Answer::count(const char* name) const { return list(name).size(); }

Answer Answer::element(const char* name, std::size_t index) const {
  const Json& elements = list(name);
  // The size of a null is 0, so a missing list ends here for every index.
  if (index >= elements.size()) {
    return Answer(nothing());
  }
  if (!elements[index].is_object()) {
    wrongType(name, "a list of something other than objects");
  }
  return Answer(elements[index]);
}

bool Answer::flag(const char* name) const {
  const Json& value = field(name);
  if (!value.is_boolean() && !value.is_null()) {
    wrongType(name, "no boolean");
  }
  return value.is_boolean() && value.get<bool>();
}

std::string Answer::text(const char* name) const {
  const Json& value = field(name);
  if (!value.is_string() && !value.is_null()) {
    wrongType(name, "no string");
  }
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::uint64_t Answer::number(const char* name) const {
  const Json& value = field(name);
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_null()) {
    return 0;
  }
  // A negative or fractional JSON number leaves `digits` empty and is refused below.
  const std::string digits = value.is_string() ? value.get<std::string>() : std::string();
  // strtoull alone would take a sign, spaces and a number past 2^64 - 1.
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(digits.c_str(), &end, 10);
  // ERANGE catches 18446744073709551616, which is all digits but one past the largest value.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
      errno == ERANGE || *end != '\0') {
    wrongType(name, "no number");
  }
  return parsed;
}

std::string Answer::bytes(const char* name) const {
  const std::string text = this->text(name);
  // Four characters carry three bytes; the extra 3 covers a rounded-down remainder. Eight
  // characters give a buffer of 9 for at most 6 bytes.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, decoding fails unless the whole text is
  // valid, padded base64.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    wrongType(name, "not base64");
  }
  // Cuts the spare zeros off; zero bytes within the decoded data stay.
  bytes.resize(length);
  return bytes;
}

}  // namespace persist
