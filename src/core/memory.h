// Memory hints for large, freshly allocated buffers.
#pragma once

#include <cstddef>
#include <string>

namespace veltrano::core {

// Asks the kernel to back the buffer's untouched pages with huge pages.
// Writing hundreds of megabytes into fresh 4 KiB pages costs more than the
// work itself on these machines; the hint is ignored where unsupported.
void adviseHugePages(void* data, std::size_t size) noexcept;

// The same for a string's reserved capacity (call after reserve()).
inline void adviseHugePages(std::string& s) noexcept { adviseHugePages(s.data(), s.capacity()); }

// Hands memory that is free in the allocator back to the system. Worth it
// after a large structure is replaced: freed pages otherwise stay with the
// thread arena that held them, and each arena grows to a full copy.
void releaseFreeMemory() noexcept;

}  // namespace veltrano::core
