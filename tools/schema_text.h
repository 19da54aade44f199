// What describe and schemas print: a path's schema, value and origin; the schema files found.
#pragma once

#include <string>

#include "persist/schema.h"
#include "persist/stack_store.h"

namespace vimo_tool {

/// One path as describe shows it: its schema, if any, and what a read of it gives.
struct Described {
  std::string path;
  const persist::AttributeSchema* schema = nullptr;
  persist::Origin origin;   ///< of the plain attribute; no value for a path kept secret
  bool secretHeld = false;  ///< a secret path with a secret stored
};

/// "NAME: VALUE" a line: path, type, default, bounds or values (one line each), summary,
/// description, schema and what it covers, value, origin and whether it is locked.
std::string describeText(const Described& described);
/// The same as one JSON object, with null for what is not there.
std::string describeJson(const Described& described);

/// Why a schema file was left out, as the tool says it: the file, and the line and column of a
/// fault in it.
std::string refusalText(const persist::RefusedSchema& refused);

/// Each schema file read with the paths and prefixes it gives, then each file left out with why,
/// then each path that two files describe differently.
std::string schemasText(const persist::Schemas& schemas);
std::string schemasJson(const persist::Schemas& schemas);

}  // namespace vimo_tool
