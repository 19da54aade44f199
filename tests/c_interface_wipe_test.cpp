// The copies of a secret that the C interface makes are wiped before they are freed: while a
// secret call runs, every block that is freed is searched for the secret's bytes.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "persist/store.h"
#include "vimo/vimo_c.h"

namespace {

// Longer than any string kept inside its object, so that every copy of it is a block of its own.
constexpr std::string_view secret = "a secret long enough to live on the heap, 0123456789";

std::atomic<bool> searching{false};
std::atomic<int> unwiped{0};

void search(void* block) {
  if (block == nullptr || !searching.load()) {
    return;
  }
  const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
  if (bytes.find(secret) != std::string_view::npos) {
    ++unwiped;
  }
}

// A store that keeps one secret in room it holds already, so that it frees no copy of its own:
// every copy freed during a call is the C interface's.
class OneSecretStore : public persist::Store {
 public:
  OneSecretStore() { kept_.reserve(secret.size()); }
  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool& found) override {
    found = !kept_.empty();
    return kept_;
  }
  bool set(persist::Kind, const std::string&, const std::string& value) override {
    kept_.assign(value);
    return true;
  }

 private:
  std::string kept_;
};

// The calls of one secret operation, with the search on.
template <typename Call>
vimo_status searched(Call call) {
  unwiped = 0;
  searching = true;
  const vimo_status status = call();
  searching = false;
  return status;
}

TEST(CInterfaceSecrets, NoCopyOfASecretIsFreedUnwiped) {
  persist::useStore(std::make_shared<OneSecretStore>());
  const std::string path = "account:/token";
  EXPECT_EQ(searched([&] {
              return vimo_set_secret(path.data(), path.size(), secret.data(), secret.size());
            }),
            VIMO_OK);
  EXPECT_EQ(unwiped.load(), 0) << "vimo_set_secret freed a copy of the secret";
  std::string buffer(secret.size(), '\0');
  std::size_t size = 0;
  EXPECT_EQ(searched([&] {
              return vimo_get_secret(path.data(), path.size(), buffer.data(), buffer.size(), &size);
            }),
            VIMO_OK);
  EXPECT_EQ(unwiped.load(), 0) << "vimo_get_secret freed a copy of the secret";
  EXPECT_EQ(buffer, secret);
}

}  // namespace

// Every block of the program, the libraries' included, is freed through these.
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  search(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  search(block);
  std::free(block);
}
