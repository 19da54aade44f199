// SPDX-License-Identifier: MIT
// Schemas: what a path means, the type of its value, its default and the values it may hold, read
// from JSON files that a program installs. Values stay strings in every store; a schema gives
// them a type, checked on the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persist/persist_export.h"
#include "persist/store.h"

namespace persist {

/// The environment variable listing the folders of schema files (':' between them, ';' on
/// Windows).
inline constexpr const char* schemaPathVariable = "VIMO_SCHEMA_PATH";
/// The largest schema file read.
inline constexpr std::size_t largestSchemaFile = std::size_t{1} << 20U;

/// The type of a value: "string", "int" (64-bit), "double", "bool" or "enum".
enum class ValueType { string, integer, real, boolean, choice };

/// The name of `type` as schema files and the tool write it.
PERSIST_EXPORT const char* nameOf(ValueType type);
/// The type that `name` names, or none.
PERSIST_EXPORT std::optional<ValueType> typeNamed(const std::string& name);

/// The canonical form of `text` as a value of `type`, or none if it is no such value: an int in
/// decimal without a sign for its positive values or leading zeros; a double in its shortest form
/// that reads back to the same number (no infinity, no NaN); a bool as true or false, read from
/// true/yes/on/1 and false/no/off/0 in any case; a string or an enum's value as it is.
PERSIST_EXPORT std::optional<std::string> canonicalForm(ValueType type, const std::string& text);

/// What one entry of a schema file says of the paths it covers.
struct AttributeSchema {
  std::string covers;   ///< the path, or the prefix, that the entry names
  bool prefix = false;  ///< from "prefixes": every path that starts with `covers`
  ValueType type = ValueType::string;
  std::optional<std::string> defaultValue;  ///< in canonical form; a secret has none
  std::optional<std::int64_t> minInt, maxInt;
  std::optional<double> minReal, maxReal;
  std::optional<std::size_t> maxLength;  ///< of a string, in bytes
  std::vector<std::string> values;       ///< of an enum, in the file's order
  bool secret = false;                   ///< the path holds a secret attribute
  std::string summary;
  std::string description;
  std::string file;  ///< the schema file that says so

  /// The same rules, in whatever file.
  PERSIST_EXPORT bool operator==(const AttributeSchema& other) const;
  bool operator!=(const AttributeSchema& other) const { return !(*this == other); }
};

/// A schema file that was left out, and why: its syntax (with line and column), an entry that
/// does not hold together (with the entry's line and column), or the file rules.
struct RefusedSchema {
  std::string file;
  std::string reason;
};

/// A path or prefix that two files describe differently: neither is used for it.
struct SchemaConflict {
  std::string covers;
  bool prefix = false;
  std::string firstFile;
  std::string secondFile;
};

/// The schemas found: every entry of the files that read well, less those in conflict.
class PERSIST_EXPORT Schemas {
 public:
  Schemas();
  ~Schemas();
  Schemas(Schemas&&) noexcept;
  Schemas& operator=(Schemas&&) noexcept;

  /// Every "*.json" in `folders`, in that order and by name within a folder. A folder that does
  /// not exist is skipped; one that cannot be read, or a relative one, is named in refused().
  static Schemas fromFolders(const std::vector<std::string>& folders);
  /// The folders of VIMO_SCHEMA_PATH if it is set, else "vimo/schemas" under each of
  /// $XDG_DATA_DIRS (default /usr/local/share:/usr/share); on Windows, the folder "schemas"
  /// beside the program, then %ProgramData%\vimo\schemas.
  static std::vector<std::string> folders();
  static Schemas fromEnvironment() { return fromFolders(folders()); }

  /// The schema of `path`: its own entry, else the entry of the longest prefix that covers it,
  /// else none.
  const AttributeSchema* of(const std::string& path) const;
  /// The value that a write of `value` at `path` stores: its canonical form under the path's
  /// schema, or `value` as it is where no schema covers the path. Raises InvalidValue naming the
  /// path, the rule and the schema file for a value that the schema refuses, and for a plain
  /// write (`kind` plain) of a path that the schema keeps secret.
  std::string checked(Kind kind, const std::string& path, const std::string& value) const;
  /// Why the path's schema refuses a write of `value` (the path, the rule and the schema file,
  /// never the value), or none if it takes it.
  std::optional<std::string> refusal(Kind kind, const std::string& path,
                                     const std::string& value) const;

  /// Every entry in use, paths and prefixes in byte order.
  std::vector<AttributeSchema> entries() const;
  /// The files read whole, in the order read.
  const std::vector<std::string>& files() const;
  const std::vector<RefusedSchema>& refused() const;
  const std::vector<SchemaConflict>& conflicts() const;
  bool empty() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
