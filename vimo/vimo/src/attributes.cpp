// Attribute access beyond read and write: telling a missing attribute from an empty one, removal
// and listing. Each opens the store session first, as read and write do; removal and listing go
// to the process-wide store, which Resource forwards to, since Resource offers neither.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/Resource.h"
#include "persist/store.h"
#include "session.h"
#include "vimo/vimo.h"

namespace vimo {

namespace {

// The attribute that `get`, one of Resource's reads, finds at `path`, in the session.
template <typename Get>
std::optional<std::string> foundBy(Get get, const std::string& path) {
  internal::chkSession();
  bool found = false;
  std::string value = get(path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

}  // namespace

std::optional<std::string> find(const std::string& path) {
  return foundBy(&Resource::getStringAttributeByPathUnconverted, path);
}

std::optional<std::string> findSecret(const std::string& path) {
  return foundBy(&Resource::getStringAttributeByPathUnconvertedSecret, path);
}

bool remove(const std::string& path) {
  internal::chkSession();
  return persist::currentStore()->remove(persist::Kind::plain, path);
}

bool removeSecret(const std::string& path) {
  internal::chkSession();
  return persist::currentStore()->remove(persist::Kind::secret, path);
}

std::vector<std::string> list(const std::string& prefix) {
  internal::chkSession();
  return persist::currentStore()->list(persist::Kind::plain, prefix);
}

}  // namespace vimo
