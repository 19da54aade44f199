// The reading of a small file that the house trusts for what it says (a profile, a schema file).
#pragma once

#include <cstddef>
#include <string>

namespace persist {

/// The bytes of `file`, a file that `variable` leads to, at most `limit` bytes (`limitText` says
/// how many in messages). Where the durable store is built, it is read under the file rules
/// (guarded_file.h): no other user may have changed it or a folder above it. Raises StoreError
/// naming `what` and the file.
std::string smallFileBytes(const std::string& file, const char* what, const char* variable,
                           std::size_t limit, const char* limitText);

}  // namespace persist
