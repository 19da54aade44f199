// Secrets sealed for the current user's logon with the Data Protection API: no key file lies
// beside the data.
#pragma once

#include <string>

namespace persist {

/// `value` sealed with CryptProtectData, without any prompt, with `entropy` bound to it.
/// Raises StoreError, naming `what`, if the system cannot seal.
std::string sealForUser(const std::string& value, const std::string& entropy,
                        const std::string& what);

/// The value that `sealed` holds, if it was sealed by this user with the same `entropy`; raises
/// StoreError ("does not decrypt"), naming `what` and never the value, otherwise.
std::string unsealForUser(const std::string& sealed, const std::string& entropy,
                          const std::string& what);

}  // namespace persist
