// The VFS through which the durable store opens its database.
#pragma once

namespace persist {

/// The name of a VFS that hands every call to SQLite's default VFS, but takes each file name as
/// it is given where the default would resolve the links in it. The store names its files through
/// the open descriptor of their checked folder (/proc/self/fd/N/...), so that the database and the
/// journals that SQLite names after it are opened in that folder, whatever is renamed above it.
const char* folderVfs();

}  // namespace persist
