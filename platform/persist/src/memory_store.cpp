// The in-memory store.
#include <mutex>

#include "persist/store.h"

namespace persist {

Store::~Store() = default;

void MemoryStore::registerClient(const std::string&) {}

void MemoryStore::unregisterClient() {}

std::map<std::string, std::string>& MemoryStore::space(Kind kind) {
  return kind == Kind::secret ? secret_ : plain_;
}

std::string MemoryStore::get(Kind kind, const std::string& path, bool& found) {
  const std::shared_lock<std::shared_mutex> guard(mutex_);
  const auto& attributes = space(kind);
  const auto it = attributes.find(path);
  found = it != attributes.end();
  return found ? it->second : std::string();
}

bool MemoryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::unique_lock<std::shared_mutex> guard(mutex_);
  space(kind)[path] = value;
  return true;
}

}  // namespace persist
