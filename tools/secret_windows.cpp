// The memory of the vimo tool's secrets on Windows: ordinary memory, wiped when freed. Windows
// writes no core file of its own accord.
#include <windows.h>

#include <new>

#include "secret.h"

namespace vimo_tool {

void* allocateSecret(std::size_t size) { return ::operator new(size); }

void freeSecret(void* memory, std::size_t size) noexcept {
  wipe(memory, size);
  ::operator delete(memory);
}

void wipe(void* memory, std::size_t size) noexcept { ::SecureZeroMemory(memory, size); }

void keepSecretsOutOfDumps() {}

}  // namespace vimo_tool
