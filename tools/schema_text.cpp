// What describe and schemas print.
#include "schema_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "formats.h"

namespace vimo_tool {
namespace {

using persist::AttributeSchema;
using persist::ValueType;

// A bound as a value of a double is written: its shortest form that reads back the same.
std::string numberText(double number) {
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // 32 are enough and the conversion cannot run out of room. It writes no terminating null, so the
  // string is built from the start and the end pointer.
  std::array<char, 32> written{};
  const auto result = std::to_chars(written.data(), written.data() + written.size(), number);
  return std::string(written.data(), result.ptr);
}

// The rules of `schema` as NAME and text, in the order describe prints them.
std::vector<std::pair<std::string, std::string>> rules(const AttributeSchema& schema) {
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("type", persist::nameOf(schema.type));
  if (schema.defaultValue) {
    lines.emplace_back("default", *schema.defaultValue);
  }
  // Whole and real bounds share the names min and max. Each test asks whether a bound is set, not
  // what it is, so a minimum of 0 is still printed.
  if (schema.minInt) {
    lines.emplace_back("min", std::to_string(*schema.minInt));
  }
  if (schema.maxInt) {
    lines.emplace_back("max", std::to_string(*schema.maxInt));
  }
  if (schema.minReal) {
    lines.emplace_back("min", numberText(*schema.minReal));
  }
  if (schema.maxReal) {
    lines.emplace_back("max", numberText(*schema.maxReal));
  }
  if (schema.maxLength) {
    lines.emplace_back("max-length", std::to_string(*schema.maxLength));
  }
  // The name repeats for each value: a and b give two lines, "values: a" and "values: b".
  for (const std::string& value : schema.values) {
    lines.emplace_back("values", value);
  }
  if (schema.secret) {
    lines.emplace_back("secret", "yes");
  }
  if (!schema.summary.empty()) {
    lines.emplace_back("summary", schema.summary);
  }
  if (!schema.description.empty()) {
    lines.emplace_back("description", schema.description);
  }
  return lines;
}

// The bare null keeps an absent text apart from one that is present but empty.
std::string jsonOrNull(const std::optional<std::string>& text) {
  return text ? jsonBytes(*text) : "null";
}

}  // namespace

std::string describeText(const Described& described) {
  std::string text = "path: " + described.path + "\n";
  const auto line = [&text](const std::string& name, const std::string& value) {
    text += name + ": " + value + "\n";
  };
  if (described.schema == nullptr) {
    line("schema", "none");
  } else {
    for (const auto& [name, value] : rules(*described.schema)) {
      line(name, value);
    }
    line("schema", described.schema->file);
    if (described.schema->prefix) {
      line("covers", described.schema->covers + " (a prefix)");
    }
  }
  // A secret path returns here, before the origin is looked at, so its output has no value, origin
  // or locked line taken from there, just whether a secret is stored.
  if (described.schema != nullptr && described.schema->secret) {
    line("value", described.secretHeld ? "a secret is stored (not shown)" : "none");
    return text;
  }
  const persist::Origin& origin = described.origin;
  line("value", origin.value ? *origin.value : "none");
  // A lock can exist without a value, and the layer is then still worth naming. With no value and
  // a lock in layer L, the lines are "value: none", "origin: L" and "locked: yes, by L".
  if (origin.value || origin.locked) {
    line("origin", origin.layer);
  }
  line("locked", origin.locked ? "yes, by " + origin.layer : "no");
  return text;
}

// Every key but secretStored is written whether or not there is a schema, so each use of `schema`
// below tests for null first.
std::string describeJson(const Described& described) {
  const AttributeSchema* schema = described.schema;
  std::string text = "{\"path\":" + jsonBytes(described.path);
  // Each field starts with its own comma, which works because path is already written. `json` goes
  // in as it is, so the caller must pass finished JSON: a quoted string, a number, a list, null,
  // true or false.
  const auto field = [&text](const char* name, const std::string& json) {
    text += std::string(",\"") + name + "\":" + json;
  };
  field("type", schema != nullptr ? jsonString(persist::nameOf(schema->type)) : "null");
  field("default", schema != nullptr ? jsonOrNull(schema->defaultValue) : "null");
  // JSON gets one min and one max, so if a whole and a real bound were both set, the whole one
  // would win; the text form would print both.
  std::string minimum = "null";
  std::string maximum = "null";
  if (schema != nullptr && schema->minInt) {
    minimum = std::to_string(*schema->minInt);
  } else if (schema != nullptr && schema->minReal) {
    minimum = numberText(*schema->minReal);
  }
  if (schema != nullptr && schema->maxInt) {
    maximum = std::to_string(*schema->maxInt);
  } else if (schema != nullptr && schema->maxReal) {
    maximum = numberText(*schema->maxReal);
  }
  field("min", minimum);
  field("max", maximum);
  field("max-length", schema != nullptr && schema->maxLength ? std::to_string(*schema->maxLength)
                                                             : std::string("null"));
  // Null means that the type is not a choice; a choice without values gives [] instead.
  std::string values = "null";
  if (schema != nullptr && schema->type == ValueType::choice) {
    values = "[";
    for (std::size_t i = 0; i < schema->values.size(); ++i) {
      values += (i > 0 ? "," : "") + jsonBytes(schema->values[i]);
    }
    values += "]";
  }
  field("values", values);
  field("secret", schema != nullptr && schema->secret ? "true" : "false");
  // With a schema, an empty summary or description is written as a string, not as null; the text
  // form leaves its line out.
  field("summary", schema != nullptr ? jsonBytes(schema->summary) : "null");
  field("description", schema != nullptr ? jsonBytes(schema->description) : "null");
  field("schema", schema != nullptr ? jsonBytes(schema->file) : "null");
  field("covers", schema != nullptr ? jsonBytes(schema->covers) : "null");
  field("prefix", schema != nullptr && schema->prefix ? "true" : "false");
  // This flag masks the three fields that come from the origin: for a secret, value and origin are
  // null and locked is false, whatever `origin` holds.
  const bool secret = schema != nullptr && schema->secret;
  const persist::Origin& origin = described.origin;
  field("value", secret ? "null" : jsonOrNull(origin.value));
  field("origin", !secret && (origin.value || origin.locked) ? jsonBytes(origin.layer) : "null");
  field("locked", !secret && origin.locked ? "true" : "false");
  // Since value is null for a secret either way, this extra key tells a stored secret from none.
  if (secret) {
    field("secretStored", described.secretHeld ? "true" : "false");
  }
  return text + "}\n";
}

namespace {

// The entries in use, by the file that gives them.
std::map<std::string, std::vector<AttributeSchema>> entriesByFile(const persist::Schemas& schemas) {
  std::map<std::string, std::vector<AttributeSchema>> byFile;
  for (AttributeSchema& entry : schemas.entries()) {
    // The key is copied from the entry before push_back moves the entry away. A file without
    // entries in use gets no key here, so callers look files up with find.
    byFile[entry.file].push_back(std::move(entry));
  }
  return byFile;
}

}  // namespace

std::string refusalText(const persist::RefusedSchema& refused) {
  const std::string lead = "persist: ";
  // A reason shorter than the lead compares unequal and comes back whole. "persist: bad line"
  // becomes "bad line"; a lead further inside the text stays.
  return refused.reason.compare(0, lead.size(), lead) == 0 ? refused.reason.substr(lead.size())
                                                           : refused.reason;
}

std::string schemasText(const persist::Schemas& schemas) {
  const auto byFile = entriesByFile(schemas);
  std::string text;
  // The order is that of files(), not the map's sorted one, and a file without entries in use
  // still gets its heading.
  for (const std::string& file : schemas.files()) {
    text += "schema " + file + "\n";
    const auto entries = byFile.find(file);
    if (entries == byFile.end()) {
      continue;
    }
    for (const AttributeSchema& entry : entries->second) {
      text += "  " + entry.covers + (entry.prefix ? " (prefix)" : "") + "\n";
    }
  }
  for (const persist::RefusedSchema& refused : schemas.refused()) {
    text += "refused: " + refusalText(refused) + "\n";
  }
  for (const persist::SchemaConflict& conflict : schemas.conflicts()) {
    text += "conflict " + conflict.covers + (conflict.prefix ? " (prefix)" : "") + ": " +
            conflict.firstFile + " and " + conflict.secondFile +
            " describe it differently; neither is used\n";
  }
  return text;
}

std::string schemasJson(const persist::Schemas& schemas) {
  const auto byFile = entriesByFile(schemas);
  std::string text = "{\"files\":[";
  for (std::size_t i = 0; i < schemas.files().size(); ++i) {
    const std::string& file = schemas.files()[i];
    std::string paths;
    std::string prefixes;
    const auto entries = byFile.find(file);
    if (entries != byFile.end()) {
      for (const AttributeSchema& entry : entries->second) {
        // Paths and prefixes may alternate, so the comma depends on whether the chosen list is
        // empty, not on the loop's position. Paths a and c with prefix b between them give "a","c"
        // and "b".
        std::string& list = entry.prefix ? prefixes : paths;
        list += (list.empty() ? "" : ",") + jsonBytes(entry.covers);
      }
    }
    text.append(i > 0 ? "," : "").append("{\"file\":").append(jsonBytes(file));
    text.append(",\"paths\":[").append(paths).append("],\"prefixes\":[").append(prefixes);
    text.append("]}");
  }
  text += "],\"refused\":[";
  for (std::size_t i = 0; i < schemas.refused().size(); ++i) {
    const persist::RefusedSchema& refused = schemas.refused()[i];
    // The first operand is made a std::string because two plain literals cannot be added with +.
    text += std::string(i > 0 ? "," : "") + "{\"file\":" + jsonBytes(refused.file) +
            ",\"reason\":" + jsonBytes(refusalText(refused)) + "}";
  }
  text += "],\"conflicts\":[";
  for (std::size_t i = 0; i < schemas.conflicts().size(); ++i) {
    const persist::SchemaConflict& conflict = schemas.conflicts()[i];
    text += std::string(i > 0 ? "," : "") + "{\"covers\":" + jsonBytes(conflict.covers) +
            ",\"prefix\":" + (conflict.prefix ? "true" : "false") + ",\"files\":[" +
            jsonBytes(conflict.firstFile) + "," + jsonBytes(conflict.secondFile) + "]}";
  }
  return text + "]}\n";
}

}  // namespace vimo_tool
