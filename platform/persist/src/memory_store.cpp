// The in-memory store.
#include <map>
#include <mutex>
#include <shared_mutex>

#include "persist/store.h"

namespace persist {

Store::~Store() = default;

struct MemoryStore::Impl {
  std::map<std::string, std::string>& space(Kind kind) {
    return kind == Kind::secret ? secret : plain;
  }

  std::shared_mutex mutex;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> secret;
};

MemoryStore::MemoryStore() : impl_(std::make_unique<Impl>()) {}

MemoryStore::~MemoryStore() = default;

void MemoryStore::registerClient(const std::string&) {}

void MemoryStore::unregisterClient() {}

std::string MemoryStore::get(Kind kind, const std::string& path, bool& found) {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  const auto& attributes = impl_->space(kind);
  const auto it = attributes.find(path);
  found = it != attributes.end();
  return found ? it->second : std::string();
}

bool MemoryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  impl_->space(kind)[path] = value;
  return true;
}

}  // namespace persist
