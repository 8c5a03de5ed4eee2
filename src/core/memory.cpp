#include "core/memory.h"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

namespace veltrano::core {

void adviseHugePages(void* data, std::size_t size) noexcept {
  constexpr std::size_t kMinimum = std::size_t{2} << 20;
  if (size < kMinimum) return;
  // madvise wants page-aligned ranges; the partial pages at both ends are left out.
  auto start = (reinterpret_cast<std::uintptr_t>(data) + 4095) & ~std::uintptr_t{4095};
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~std::uintptr_t{4095};
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace veltrano::core
