#include "value_cache.h"

namespace persist {
namespace {

// What a kept value counts against the limit: its bytes, its path's and the map's own.
std::size_t cost(const std::string& path, const Found& found) {
  constexpr std::size_t entryOverhead = 96;
  return path.size() + found.value.size() + entryOverhead;
}

}  // namespace

void ValueCache::moveTo(const LogVersion& version, const ChangedPaths& changed) noexcept {
  if (changed.all) {
    values_.clear();
    bytes_ = 0;
  } else {
    for (const std::string& path : changed.paths) {
      drop(path);
    }
  }
  version_ = version;
  position_ = changed.end;
}

void ValueCache::drop(const std::string& path) noexcept {
  const auto kept = values_.find(path);
  if (kept != values_.end()) {
    bytes_ -= cost(kept->first, kept->second);
    values_.erase(kept);
  }
}

const Found* ValueCache::find(const std::string& path, const LogVersion& version) const {
  if (version_ != version) {
    return nullptr;
  }
  const auto kept = values_.find(path);
  return kept != values_.end() ? &kept->second : nullptr;
}

void ValueCache::keep(const std::string& path, const LogVersion& version,
                      const Found& found) noexcept {
  if (found.value.size() > largestValue || version_ != version) {
    return;
  }
  const std::size_t added = cost(path, found);
  if (bytes_ + added > mostBytes) {
    return;  // full: emptying it for reads spread over more would cost more
  }
  try {
    if (values_.emplace(path, found).second) {
      bytes_ += added;
    }
  } catch (...) {  // not kept: the next read asks SQLite again
  }
}

}  // namespace persist
