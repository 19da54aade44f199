// What an entry of a schema file admits.
#include "schema_rule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "printable.h"

namespace persist {
namespace {

// Judges a value against one schema entry and words that entry's rule for messages. admitted first
// brings the value to the canonical form of its type, then tests that form against the bounds,
// length or list the type uses. ruleText turns the same limits into text, so a change to what one
// admits must be matched in the other.
std::string numberText(std::int64_t number) { return std::to_string(number); }

// to_chars without a precision gives the shortest text that reads back as the same double, so a
// bound of 0.1 shows as 0.1. That form fits well within 32 characters.
std::string numberText(double number) {
  std::array<char, 32> written{};
  const auto result = std::to_chars(written.data(), written.data() + written.size(), number);
  return std::string(written.data(), result.ptr);
}

// " from MIN to MAX", " of at least MIN", " of at most MAX" or nothing.
template <typename Number>
std::string rangeText(const std::optional<Number>& low, const std::optional<Number>& high) {
  if (low && high) {
    return " from " + numberText(*low) + " to " + numberText(*high);
  }
  if (low) {
    return " of at least " + numberText(*low);
  }
  if (high) {
    return " of at most " + numberText(*high);
  }
  return "";
}

template <typename Number>
bool within(const std::string& canonical, const std::optional<Number>& low,
            const std::optional<Number>& high) {
  // The text has already passed canonicalForm, so the parse needs no check of its own. Both bounds
  // are inclusive: with 0 and 100, "100" holds and "101" does not.
  Number number{};
  std::from_chars(canonical.data(), canonical.data() + canonical.size(), number);
  return (!low || number >= *low) && (!high || number <= *high);
}

}  // namespace

std::optional<std::string> admitted(const AttributeSchema& schema, const std::string& value) {
  std::optional<std::string> canonical = canonicalForm(schema.type, value);
  if (!canonical) {
    return std::nullopt;
  }
  bool holds = true;
  switch (schema.type) {
    case ValueType::integer:
      holds = within(*canonical, schema.minInt, schema.maxInt);
      break;
    case ValueType::real:
      holds = within(*canonical, schema.minReal, schema.maxReal);
      break;
    case ValueType::string:
      // The length counts bytes, not characters: "é" in UTF-8 takes two.
      holds = !schema.maxLength || canonical->size() <= *schema.maxLength;
      break;
    case ValueType::choice:
      holds =
          std::find(schema.values.begin(), schema.values.end(), *canonical) != schema.values.end();
      break;
    case ValueType::boolean:
      break;
  }
  return holds ? canonical : std::nullopt;
}

std::string ruleText(const AttributeSchema& schema) {
  switch (schema.type) {
    case ValueType::integer:
      return "an int" + rangeText(schema.minInt, schema.maxInt);
    case ValueType::real:
      return "a double" + rangeText(schema.minReal, schema.maxReal);
    case ValueType::boolean:
      return "a bool (true, yes, on, 1, false, no, off or 0)";
    case ValueType::choice: {
      std::string text = "one of";
      for (const std::string& each : schema.values) {
        // Comparing addresses finds the first element even if a later one has the same text.
        text += (&each == &schema.values.front() ? " '" : ", '") + printable(each) + "'";
      }
      return text;
    }
    case ValueType::string:
      break;
  }
  return schema.maxLength ? "a string of at most " + std::to_string(*schema.maxLength) + " bytes"
                          : "a string";
}

}  // namespace persist
