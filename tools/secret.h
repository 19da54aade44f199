// Memory for the secrets that the vimo tool holds, with a POSIX and a Windows implementation:
// allocated apart, kept out of core dumps and swap where the system allows it, and wiped when
// freed; and the process kept from writing a core dump once it holds a secret.
#pragma once

#include <cstddef>
#include <string>

namespace vimo_tool {

/// `size` bytes for a secret. On POSIX systems, libsodium's guarded allocation: pages of their
/// own, locked out of swap and left out of core dumps. Raises std::bad_alloc if there are none,
/// and persist::StoreError where the library that gives them cannot be loaded.
void* allocateSecret(std::size_t size);

/// Wipes and frees `size` bytes at `memory`, which allocateSecret gave.
void freeSecret(void* memory, std::size_t size) noexcept;

/// Overwrites `size` bytes at `memory` with zeros, in a way that the compiler keeps.
void wipe(void* memory, std::size_t size) noexcept;

/// From now on the process writes no core dump, and on Linux other processes of the user cannot
/// read its memory either, so that no copy of a secret leaves it that way: the library's and the
/// store's copies included, which the tool cannot wipe. Raises std::runtime_error if the system
/// refuses.
void keepSecretsOutOfDumps();

/// An allocator of memory from allocateSecret.
template <class T>
struct SecretAllocator {
  using value_type = T;

  SecretAllocator() = default;
  template <class U>
  explicit SecretAllocator(const SecretAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t count) { return static_cast<T*>(allocateSecret(count * sizeof(T))); }
  void deallocate(T* memory, std::size_t count) noexcept { freeSecret(memory, count * sizeof(T)); }

  friend bool operator==(const SecretAllocator& /*a*/, const SecretAllocator& /*b*/) {
    return true;
  }
  friend bool operator!=(const SecretAllocator& /*a*/, const SecretAllocator& /*b*/) {
    return false;
  }
};

/// The bytes of a secret, in memory from allocateSecret. A short string keeps its bytes in the
/// object itself, outside that memory: newSecret() gives one that never does.
using SecretString = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

/// An empty SecretString whose bytes lie in its allocated memory, whatever their number: its
/// capacity is past any that fits in the object, and a string never gives up capacity.
inline SecretString newSecret() {
  SecretString secret;
  secret.reserve(sizeof(SecretString));
  return secret;
}

/// Wipes `text`, an ordinary string that holds a secret for an interface that takes or gives
/// one, when the scope ends, however it ends.
class Wiping {
 public:
  explicit Wiping(std::string& text) : text_(text) {}
  ~Wiping() { wipe(text_.data(), text_.size()); }
  Wiping(const Wiping&) = delete;
  Wiping& operator=(const Wiping&) = delete;

 private:
  std::string& text_;
};

}  // namespace vimo_tool
