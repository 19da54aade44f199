// The layouts of the durable store's database: the mark that tells a store of ours, and the
// refusal of a file that is not one.
#pragma once

#include <string>

namespace persist {

// The mark of our databases: "vimo" in the header's application id, and the layout version.
constexpr long applicationId = 0x76696d6f;
constexpr long currentLayout = 4;
constexpr long emptyFile = -1;  // examine()'s answer for a file without tables
// The page size of the files this release makes: a large value goes into the log in few, large
// frames. SQLite reads any page size, so a file made with another keeps it.
constexpr int newPageSize = 16384;

/// Raises StoreError: `file` is refused for `why`, and left as it was.
[[noreturn]] void refuse(const std::string& file, const std::string& why);
/// Raises StoreError: `file` is another program's database.
[[noreturn]] void refuseForeign(const std::string& file);
/// Raises StoreError: `file` has the layout version `layout`, newer than this release knows.
[[noreturn]] void refuseNewer(const std::string& file, long layout);

}  // namespace persist
