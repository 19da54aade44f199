// The store session, shared by the library's source units: every access to the store opens it
// first.
#pragma once

namespace vimo::internal {

/// Opens the store session unless it is open: registers the process as the store client "vimo"
/// under the session lock. Raises what the lock or the registration raises.
void chkSession();

}  // namespace vimo::internal
