// The JSON form of an export.
#include "json_export.h"

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

namespace vimo_tool {
namespace {

using Json = nlohmann::json;

// The bytes of a path or value: a string as it is, or {"base64":"..."}; `what` names it.
std::string bytesOf(const Json& given, const std::string& what, std::size_t limit) {
  std::string bytes;
  if (given.is_string()) {
    bytes = given.get<std::string>();
  } else if (given.is_object() && given.size() == 1 && given.contains("base64") &&
             given["base64"].is_string()) {
    std::optional<std::string> decoded = bytesOfBase64(given["base64"].get<std::string>());
    if (!decoded) {
      throw BadExport(what + " holds base64 that does not read");
    }
    bytes = std::move(*decoded);
  } else {
    throw BadExport(what + " is neither a string nor {\"base64\":\"...\"}");
  }
  // The limit applies to the decoded bytes, not to their spelling: "QUJD" takes four characters
  // but counts as three bytes.
  if (bytes.size() > limit) {
    throw BadExport(what + " is longer than the " + std::to_string(limit) +
                    " bytes that the store takes");
  }
  return bytes;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseJsonExport(const std::string& text,
                                                                 const ExportLimits& limits) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // A syntax fault becomes a BadExport, so a caller has one type to catch for it and for the
    // faults found below.
    throw BadExport("not JSON: " + printable(error.what()));
  }
  // A bare array is read where it stands; for an object the pointer moves to its "attributes"
  // member. It points into `document`, which must stay unchanged while the entries are read.
  const Json* attributes = &document;
  if (document.is_object()) {
    for (const auto& [key, value] : document.items()) {
      if (key != "position" && key != "attributes") {
        throw BadExport("an export holds \"position\" and \"attributes\", not \"" + printable(key) +
                        "\"");
      }
    }
    // This check comes before the lookup, since [] on an object that is not const would add a null
    // member instead of failing.
    if (!document.contains("attributes")) {
      throw BadExport("an export holds \"attributes\"");
    }
    attributes = &document["attributes"];
  }
  if (!attributes->is_array()) {
    throw BadExport("the attributes of an export are an array");
  }
  std::vector<std::pair<std::string, std::string>> records;
  for (std::size_t index = 0; index < attributes->size(); ++index) {
    const Json& entry = (*attributes)[index];
    // Messages count from 1, so the entry at index 0 is "attribute 1".
    const std::string what = "attribute " + std::to_string(index + 1);
    // Two members with both names present leave no space for an unknown key, and they make the two
    // lookups below valid.
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("path") ||
        !entry.contains("value")) {
      throw BadExport(what + " is not {\"path\":...,\"value\":...}");
    }
    std::string path = bytesOf(entry["path"], what + "'s path", limits.path);
    records.emplace_back(std::move(path), bytesOf(entry["value"], what + "'s value", limits.value));
  }
  return records;
}

}  // namespace vimo_tool
