// The reading of one schema file:
//   {"vimo-schema": 1, "attributes": {PATH: ENTRY, ...}, "prefixes": {PREFIX: ENTRY, ...}}
// Every fault is named with its line and column. JSON keeps no positions, so the fault of an
// entry is placed at the entry's key, found in the text after the key of its section.
#include "schema_file.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "persist/store.h"
#include "printable.h"
#include "schema_rule.h"

namespace persist {
namespace {

using nlohmann::json;

constexpr const char* versionKey = "vimo-schema";
constexpr const char* pathsKey = "attributes";
constexpr const char* prefixesKey = "prefixes";

// A key given twice in one object, found while parsing: the top-level key or the entry it is in.
struct RepeatedKey {
  std::string section;  // empty for a top-level key
  std::string entry;    // empty for a top-level key or an entry's own key
  std::string key;
};

// The 1-based line and column of the byte at `offset`.
std::string positionText(const std::string& bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t at = 0; at < offset; ++at) {
    if (bytes[at] == '\n') {
      ++line;
      lineStart = at + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Where `key` stands as a key (the JSON string, blanks, ':') from `from` on; `from` if nowhere.
std::size_t keyOffset(const std::string& bytes, const std::string& key, std::size_t from) {
  const std::string quoted = json(key).dump();
  for (auto at = bytes.find(quoted, from); at != std::string::npos;
       at = bytes.find(quoted, at + 1)) {
    auto after = at + quoted.size();
    while (after < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[after])) != 0) {
      ++after;
    }
    if (after < bytes.size() && bytes[after] == ':') {
      return at;
    }
  }
  return from;
}

bool hasControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Reads one file; each fault raises StoreError with its position.
class SchemaReader {
 public:
  SchemaReader(const std::string& bytes, const std::string& file) : bytes_(bytes), file_(file) {}

  std::vector<AttributeSchema> entries() {
    const json document = parsed();
    if (!document.is_object()) {
      refuse(0, "the file must hold one JSON object");
    }
    for (const auto& [key, value] : document.items()) {
      if (key != versionKey && key != pathsKey && key != prefixesKey) {
        refuse(keyOffset(bytes_, key, 0), "the key '" + printable(key) + "' is none of '" +
                                              versionKey + "', '" + pathsKey + "', '" +
                                              prefixesKey + "'");
      }
    }
    const auto version = document.find(versionKey);
    if (version == document.end()) {
      refuse(0, std::string("the file does not say its version (\"") + versionKey + "\": 1)");
    }
    if (!version->is_number_integer() || version->get<std::int64_t>() != 1) {
      refuse(keyOffset(bytes_, versionKey, 0),
             std::string("'") + versionKey + "' must be 1, the one version this program reads");
    }
    std::vector<AttributeSchema> entries;
    for (const bool prefix : {false, true}) {
      readSection(document, prefix, entries);
    }
    return entries;
  }

 private:
  json parsed() const {
    std::vector<std::set<std::string>> keysOfObjects;
    std::string section;
    std::string entry;
    const json::parser_callback_t noteKeys = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
      if (event == json::parse_event_t::object_start) {
        keysOfObjects.emplace_back();
      } else if (event == json::parse_event_t::object_end) {
        keysOfObjects.pop_back();
      } else if (event == json::parse_event_t::key) {
        const std::string key = parsed.get<std::string>();
        if (!keysOfObjects.back().insert(key).second) {
          throw RepeatedKey{depth > 1 ? section : "", depth > 2 ? entry : "", key};
        }
        if (depth == 1) {
          section = key;
        } else if (depth == 2) {
          entry = key;
        }
      }
      return true;
    };
    try {
      return json::parse(bytes_, noteKeys);
    } catch (const json::parse_error& error) {
      // error.byte is the 1-based offset of the last byte read, where the fault lies.
      refuse(error.byte == 0 ? 0 : error.byte - 1,
             "this is not JSON: " + printable(syntaxFault(error)));
    } catch (const json::exception& error) {
      // A number too large for a double: the message quotes it, the place where it stands.
      const std::string message = error.what();
      const auto open = message.find('\'');
      const auto close = message.rfind('\'');
      const std::size_t at =
          open < close ? bytes_.find(message.substr(open + 1, close - open - 1)) : 0;
      refuse(
          at == std::string::npos ? 0 : at,
          "this is not JSON that can be read: " + printable(message.substr(message.find(' ') + 1)));
    } catch (const RepeatedKey& repeated) {
      const std::size_t sectionAt =
          repeated.section.empty() ? 0 : keyOffset(bytes_, repeated.section, 0);
      const std::size_t entryAt =
          repeated.entry.empty() ? sectionAt : keyOffset(bytes_, repeated.entry, sectionAt);
      const std::size_t first = keyOffset(bytes_, repeated.key, entryAt);
      std::string named =
          "the entry '" + printable(repeated.entry) + "' gives '" + printable(repeated.key) + "'";
      if (repeated.entry.empty()) {
        named = (repeated.section.empty() ? "the key '" : "the entry '") + printable(repeated.key) +
                "' is given";
      }
      refuse(keyOffset(bytes_, repeated.key, first + 1), named + " twice");
    }
    return json();
  }

  // nlohmann's message less its own prefix and position, which this reader gives as line and
  // column.
  static std::string syntaxFault(const json::parse_error& error) {
    const std::string message = error.what();
    const auto colon = message.find(": ", message.find("parse error"));
    return colon == std::string::npos ? message : message.substr(colon + 2);
  }

  void readSection(const json& document, bool prefix, std::vector<AttributeSchema>& entries) {
    const char* sectionKey = prefix ? prefixesKey : pathsKey;
    const auto section = document.find(sectionKey);
    if (section == document.end()) {
      return;
    }
    const std::size_t sectionAt = keyOffset(bytes_, sectionKey, 0);
    if (!section->is_object()) {
      refuse(sectionAt, std::string("'") + sectionKey + "' must be an object");
    }
    for (const auto& [covers, fields] : section->items()) {
      const EntryAt at{covers, keyOffset(bytes_, covers, sectionAt)};
      entries.push_back(entry(at, prefix, fields));
    }
  }

  struct EntryAt {
    const std::string& covers;
    std::size_t offset;
  };

  AttributeSchema entry(const EntryAt& at, bool prefix, const json& fields) const {
    if (at.covers.empty()) {
      refuse(at.offset, prefix ? "a prefix is empty" : "a path is empty");
    }
    if (hasControlByte(at.covers)) {
      refuseEntry(at, "holds a control byte");
    }
    if (!fields.is_object()) {
      refuseEntry(at, "must be an object");
    }
    const std::set<std::string> known{"type",   "default", "min",     "max",        "max-length",
                                      "values", "secret",  "summary", "description"};
    for (const auto& [name, value] : fields.items()) {
      if (known.count(name) == 0) {
        refuseEntry(at, "gives the field '" + printable(name) + "', which schemas do not have");
      }
    }
    const auto field = [&fields](const char* name) -> const json* {
      const auto found = fields.find(name);
      return found == fields.end() ? nullptr : &*found;
    };

    AttributeSchema schema;
    schema.covers = at.covers;
    schema.prefix = prefix;
    schema.file = file_;
    const json* type = field("type");
    if (type == nullptr) {
      refuseEntry(at, "gives no \"type\" (string, int, double, bool or enum)");
    }
    requireType(at, "type", type->is_string(), "a string");
    const auto named = typeNamed(type->get<std::string>());
    if (!named) {
      refuseEntry(at, "gives the \"type\" '" + printable(type->get<std::string>()) +
                          "', which is none of string, int, double, bool, enum");
    }
    schema.type = *named;
    if (const json* secret = field("secret")) {
      requireType(at, "secret", secret->is_boolean(), "true or false");
      schema.secret = secret->get<bool>();
    }
    for (const auto& [name, text] :
         {std::pair<const char*, std::string*>{"summary", &schema.summary},
          std::pair<const char*, std::string*>{"description", &schema.description}}) {
      if (const json* value = field(name)) {
        requireType(at, name, value->is_string(), "a string");
        *text = value->get<std::string>();
      }
    }
    readBounds(at, schema, field("min"), field("max"));
    if (const json* length = field("max-length")) {
      if (schema.type != ValueType::string) {
        refuseEntry(at, "gives \"max-length\", which only a string has");
      }
      requireType(at, "max-length",
                  length->is_number_unsigned() &&
                      length->get<std::uint64_t>() <= std::numeric_limits<std::size_t>::max(),
                  "a whole number of bytes");
      schema.maxLength = length->get<std::size_t>();
    }
    readValues(at, schema, field("values"));
    if (const json* given = field("default")) {
      if (prefix) {
        refuseEntry(at,
                    "gives a \"default\", which a prefix cannot have: every path under it "
                    "would have a value");
      }
      if (schema.secret) {
        refuseEntry(at,
                    "is secret and gives a \"default\", which would lie in the clear in a "
                    "file that everyone may read");
      }
      requireType(at, "default", given->is_string(), "a JSON string, whatever the type");
      schema.defaultValue = admitted(schema, given->get<std::string>());
      if (!schema.defaultValue) {
        refuseEntry(at, "gives the \"default\" '" + printable(given->get<std::string>()) +
                            "', which is not " + ruleText(schema));
      }
    }
    return schema;
  }

  void readBounds(const EntryAt& at, AttributeSchema& schema, const json* low,
                  const json* high) const {
    if (low == nullptr && high == nullptr) {
      return;
    }
    const bool integer = schema.type == ValueType::integer;
    if (!integer && schema.type != ValueType::real) {
      refuseEntry(at, "gives \"min\" or \"max\", which only an int or a double has");
    }
    struct Bound {
      const char* name;
      const json* given;
      std::optional<std::int64_t>& integer;
      std::optional<double>& real;
    };
    for (const Bound& bound : {Bound{"min", low, schema.minInt, schema.minReal},
                               Bound{"max", high, schema.maxInt, schema.maxReal}}) {
      if (bound.given == nullptr) {
        continue;
      }
      if (integer) {
        requireType(at, bound.name,
                    bound.given->is_number_integer() &&
                        (!bound.given->is_number_unsigned() ||
                         bound.given->get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())),
                    "a 64-bit integer");
        bound.integer = bound.given->get<std::int64_t>();
      } else {
        requireType(at, bound.name, bound.given->is_number(), "a number");
        bound.real = bound.given->get<double>();
      }
    }
    if ((schema.minInt && schema.maxInt && *schema.minInt > *schema.maxInt) ||
        (schema.minReal && schema.maxReal && *schema.minReal > *schema.maxReal)) {
      refuseEntry(at, "gives a \"min\" above its \"max\"");
    }
  }

  void readValues(const EntryAt& at, AttributeSchema& schema, const json* values) const {
    if (schema.type != ValueType::choice) {
      if (values != nullptr) {
        refuseEntry(at, "gives \"values\", which only an enum has");
      }
      return;
    }
    if (values == nullptr || !values->is_array() || values->empty()) {
      refuseEntry(at, "is an enum and must give \"values\", a list of one or more strings");
    }
    for (const json& value : *values) {
      requireType(at, "values", value.is_string(), "a list of strings");
      const std::string text = value.get<std::string>();
      if (std::find(schema.values.begin(), schema.values.end(), text) != schema.values.end()) {
        refuseEntry(at, "gives the value '" + printable(text) + "' twice in \"values\"");
      }
      schema.values.push_back(text);
    }
  }

  void requireType(const EntryAt& at, const char* name, bool holds, const char* type) const {
    if (!holds) {
      refuseEntry(at, std::string("gives \"") + name + "\" that is not " + type);
    }
  }

  [[noreturn]] void refuseEntry(const EntryAt& at, const std::string& why) const {
    refuse(at.offset, "the entry '" + printable(at.covers) + "' " + why);
  }

  [[noreturn]] void refuse(std::size_t offset, const std::string& why) const {
    throw StoreError("persist: the schema file " + printable(file_) + ", " +
                     positionText(bytes_, offset) + ": " + why);
  }

  const std::string& bytes_;
  const std::string& file_;
};

}  // namespace

std::vector<AttributeSchema> parseSchemaFile(const std::string& bytes, const std::string& file) {
  return SchemaReader(bytes, file).entries();
}

}  // namespace persist
