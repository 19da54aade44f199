// The JSON form of an export, as export --json writes it and import --json reads it back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "formats.h"

namespace vimo_tool {

/// The attributes of a JSON export held in `text`, in its order: the object
/// {"position":...,"attributes":[{"path":...,"value":...},...]} that export --json writes, or the
/// bare array of attributes that it wrote before it gave a position. Each path and value is a
/// string or {"base64":"..."}. Raises BadExport, naming the attribute and the fault, unless all of
/// it reads and each path and value is within `limits`.
std::vector<std::pair<std::string, std::string>> parseJsonExport(const std::string& text,
                                                                 const ExportLimits& limits);

}  // namespace vimo_tool
