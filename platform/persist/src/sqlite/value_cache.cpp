#include "value_cache.h"

#include <functional>
#include <mutex>

namespace persist {
namespace {

// What a kept value counts against the limit: its bytes, its path's and the map's own.
std::size_t cost(const std::string& path, const ValueCache::Found& found) {
  constexpr std::size_t entryOverhead = 96;
  return path.size() + found.value.size() + entryOverhead;
}

}  // namespace

const ValueCache::Part& ValueCache::partOf(const std::string& path) const {
  return parts_[std::hash<std::string>{}(path) % partCount];
}

ValueCache::Part& ValueCache::partOf(const std::string& path) {
  return parts_[std::hash<std::string>{}(path) % partCount];
}

std::optional<ValueCache::Found> ValueCache::find(const std::string& path,
                                                  const LogVersion& version) const {
  const Part& part = partOf(path);
  const std::shared_lock<std::shared_mutex> guard(part.mutex);
  if (part.version != version) {
    return std::nullopt;
  }
  const auto kept = part.values.find(path);
  if (kept == part.values.end()) {
    return std::nullopt;
  }
  return kept->second;
}

void ValueCache::keep(const std::string& path, const LogVersion& version,
                      const Found& found) noexcept {
  if (found.value.size() > largestValue) {
    return;
  }
  Part& part = partOf(path);
  const std::unique_lock<std::shared_mutex> guard(part.mutex);
  const std::size_t added = cost(path, found);
  if (part.version != version || part.bytes + added > mostBytes / partCount) {
    part.values.clear();
    part.bytes = 0;
    part.version = version;
  }
  try {
    if (part.values.emplace(path, found).second) {
      part.bytes += added;
    }
  } catch (...) {  // not kept: the next read asks SQLite again
  }
}

}  // namespace persist
