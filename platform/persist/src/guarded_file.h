// The reading of a small file that a setting names (a CA, a certificate, a key, a password),
// under the folder rules.
#pragma once

#include <sys/types.h>

#include <string>

namespace persist {

/// A file that a setting names, what its bytes may reveal, and how large it may be: a file far
/// larger than any certificate or password is refused before it is read into memory.
struct GuardedFile {
  const char* what;      ///< how messages name it
  const char* variable;  ///< the setting that names it
  bool secret;           ///< no one else may even read it
  off_t limit;           ///< the most bytes it may hold
  const char* limitText;
};

/// The bytes of `given`, the file that `rule.variable` names. It is reached from the root through
/// folders that no other user can change, opened relative to the folder that was checked, and
/// must be a regular file of this user or root that no other user may write (nor read, for a
/// secret one), so that no one else can put another CA or password in its place, and within the
/// rule's size. No more is read than the size that was checked.
std::string readGuardedFile(const std::string& given, const GuardedFile& rule);

}  // namespace persist
