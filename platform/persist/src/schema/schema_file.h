// The reading of one schema file: its JSON, and the entries that it gives.
#pragma once

#include <string>
#include <vector>

#include "persist/schema.h"

namespace persist {

/// The entries of the schema file `file`, whose bytes are `bytes`, each naming `file`. Raises
/// StoreError naming the file, the line and column of the fault, and for a fault of an entry the
/// entry and its field; a message never holds a value of a secret entry.
std::vector<AttributeSchema> parseSchemaFile(const std::string& bytes, const std::string& file);

}  // namespace persist
