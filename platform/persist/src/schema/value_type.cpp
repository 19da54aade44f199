// The types of values and their canonical forms.
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "persist/schema.h"

namespace persist {
namespace {

// Maps value types to their names in schema files and brings a text to the one canonical form of
// its type. canonicalForm picks the parser for the type, and a text that does not parse gives none
// rather than an exception. Equal values thus get equal texts, whichever accepted spelling was
// used. The table serves nameOf and typeNamed alike, so a new type needs a row here as well as a
// case in canonicalForm.
constexpr std::array<std::pair<ValueType, const char*>, 5> typeNames{{{ValueType::string, "string"},
                                                                      {ValueType::integer, "int"},
                                                                      {ValueType::real, "double"},
                                                                      {ValueType::boolean, "bool"},
                                                                      {ValueType::choice, "enum"}}};

std::string lowerCase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// An int: an optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::string> canonicalInt(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;  // from_chars takes a '-' only
    // Without this check "+-5" would pass as -5, since the '+' is already skipped.
    if (begin != end && *begin == '-') {
      return std::nullopt;
    }
  }
  std::int64_t number = 0;
  const auto [stop, error] = std::from_chars(begin, end, number);
  // from_chars stops at the first character it cannot use, so "12a" parses as 12 and only stop !=
  // end rejects it. Numbers beyond 64 bits set error.
  if (error != std::errc() || stop != end || begin == end) {
    return std::nullopt;
  }
  // Writing the number anew drops a '+' and leading zeros: "+007" becomes "7".
  return std::to_string(number);
}

// A double: decimal or exponent notation, finite, nothing around it.
std::optional<std::string> canonicalReal(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') {
      return std::nullopt;
    }
  }
  // from_chars would take "inf", "nan" and hexadecimal forms; a value is written as a number.
  for (const char* at = begin; at != end; ++at) {
    // This only filters characters; their order, as in "1e+-2", is left to from_chars and the stop
    // check.
    if (std::isdigit(static_cast<unsigned char>(*at)) == 0 &&
        std::string("+-.eE").find(*at) == std::string::npos) {
      return std::nullopt;
    }
  }
  double number = 0;
  const auto [stop, error] = std::from_chars(begin, end, number);
  if (error != std::errc() || stop != end || begin == end || !std::isfinite(number)) {
    return std::nullopt;
  }
  // -0.0 compares equal to 0, so this assignment drops the sign that to_chars would write.
  if (number == 0) {
    number = 0;  // -0 is written as 0
  }
  std::array<char, 32> written{};
  // The shortest form that reads back exactly: "1.50" becomes "1.5" and "1e2" becomes "100".
  const auto result = std::to_chars(written.data(), written.data() + written.size(), number);
  return std::string(written.data(), result.ptr);
}

// Case is ignored but surrounding blanks are not: "YES" gives "true", " yes" gives none.
std::optional<std::string> canonicalBool(const std::string& text) {
  const std::string word = lowerCase(text);
  for (const char* yes : {"true", "yes", "on", "1"}) {
    if (word == yes) {
      return std::string("true");
    }
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    if (word == no) {
      return std::string("false");
    }
  }
  return std::nullopt;
}

}  // namespace

const char* nameOf(ValueType type) {
  for (const auto& [each, name] : typeNames) {
    if (each == type) {
      return name;
    }
  }
  return "string";
}

// The match is exact and case-sensitive: "int" is found, "Int" and "integer" are not.
std::optional<ValueType> typeNamed(const std::string& name) {
  for (const auto& [type, each] : typeNames) {
    if (name == each) {
      return type;
    }
  }
  return std::nullopt;
}

std::optional<std::string> canonicalForm(ValueType type, const std::string& text) {
  switch (type) {
    case ValueType::integer:
      return canonicalInt(text);
    case ValueType::real:
      return canonicalReal(text);
    case ValueType::boolean:
      return canonicalBool(text);
    case ValueType::string:
    case ValueType::choice:
      break;
  }
  // Strings and choices are their own canonical form; whether a choice is in its list is tested in
  // admitted.
  return text;
}

}  // namespace persist
