// What every store has: the defaults of the later operations, which a store that does not offer
// them leaves in place.
#include "persist/store.h"

namespace persist {
namespace {

[[noreturn]] void notSupported(const char* operation) {
  throw NotSupported(std::string("persist: this store does not support ") + operation);
}

}  // namespace

Store::~Store() = default;

std::vector<std::string> Store::list(Kind, const std::string&) { notSupported("listing"); }

bool Store::remove(Kind, const std::string&) { notSupported("removal"); }

std::size_t Store::apply(const std::vector<Write>&) { notSupported("batches"); }

std::uint64_t Store::compact() { notSupported("a compaction"); }

// Paths added between the listing and the batch are left, as if they came just after it.
std::size_t Store::removePrefix(Kind kind, const std::string& prefix) {
  refuseEmptyPrefix(prefix);
  if (!describe().batches) {
    notSupported("the removal of a prefix in one change");
  }
  std::vector<Write> removals;
  for (std::string& path : list(kind, prefix)) {
    removals.push_back(Write::removal(kind, std::move(path)));
  }
  return removals.empty() ? 0 : apply(removals);
}

void Store::refuseEmptyPrefix(const std::string& prefix) {
  if (prefix.empty()) {
    throw std::invalid_argument(
        "persist: a removal of a prefix needs a prefix; the empty one would remove everything");
  }
}

bool Store::compareAndSet(Kind, const std::string&, const std::optional<std::string>&,
                          const std::string&) {
  notSupported("compare-and-set");
}

std::uint64_t Store::feedEnd() { notSupported("a change feed"); }

std::vector<Change> Store::changesAfter(std::uint64_t, std::size_t, std::chrono::milliseconds) {
  notSupported("a change feed");
}

std::vector<std::pair<std::string, std::string>> Store::places() {
  notSupported("telling its places");
}

Description Store::describe() { return {}; }

}  // namespace persist
