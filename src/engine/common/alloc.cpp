/*
 * Rejects allocation requests whose total size overflows or exceeds physical memory, with physical
 * memory measured once per process.
 */
#include "engine/common/alloc.hpp"

#include <unistd.h>

#include <new>

namespace ombrix {

void require_allocatable(std::uint64_t count, std::size_t size) {
    static const std::uint64_t physical = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return UINT64_MAX;  // unknown: no limit beyond overflow
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }();
    // Dividing avoids overflow in the product: with 8 GiB physical and size 8, any count above
    // 2^30 throws.
    if (size != 0 && count > physical / size) throw std::bad_alloc();
}

}  // namespace ombrix
