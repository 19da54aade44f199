// What an entry of a schema file admits, shared by the check of its default and of every write.
#pragma once

#include <optional>
#include <string>

#include "persist/schema.h"

namespace persist {

/// The canonical form of `value` if `schema` admits it: a value of its type, within its range,
/// its length or its values; else none.
std::optional<std::string> admitted(const AttributeSchema& schema, const std::string& value);

/// What `schema` admits, for messages: "an int from 0 to 100", "one of 'light', 'dark'".
std::string ruleText(const AttributeSchema& schema);

}  // namespace persist
