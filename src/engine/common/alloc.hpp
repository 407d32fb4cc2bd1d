// A guard for allocations sized from outside.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrix {

// Throws std::bad_alloc (MemoryError in Python) when `count` items of `size` bytes
// overflow or exceed the machine's physical memory. Such a request could only be
// met by overcommitted pages, and touching them would get the process killed by
// the kernel instead of failing cleanly.
void require_allocatable(std::uint64_t count, std::size_t size);

}  // namespace ombrix
