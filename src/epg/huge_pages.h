// Internal: a hint that a large, not yet touched buffer be backed by huge
// pages. Faulting in fresh 4 KiB pages dominates the cost of reading a big
// guide; the hint is ignored where unsupported.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace veltrano::epg {

inline void adviseHugePages(void* p, std::size_t n) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (p == nullptr || n < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace veltrano::epg
