// What a power loss would leave of a folder that the power-loss shim watched, laid out from the
// shim's shadow for the tests to open.
#pragma once

#include <string>

namespace vimo_test {

/// Lays out in `image`, an empty folder, the watched folder as the shadow folder `shadow` holds
/// it: the folders and files that were synced into their folders, each file with its bytes as of
/// its last sync. Returns what is wrong with the shadow, empty if nothing.
std::string layOutImage(const std::string& shadow, const std::string& image);

}  // namespace vimo_test
