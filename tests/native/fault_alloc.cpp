// The test program's global operator new and delete: malloc and free with a count
// of the blocks in use, and the failures fault_alloc.hpp asks for. The checks run on
// one thread.
#include "fault_alloc.hpp"

#include <cstdlib>

namespace {

// The allocator behind every operator new and delete below. constinit gives it its zero state
// before any dynamic initialiser runs, so allocations made during static initialisation are
// already counted.
constinit native::FaultyAllocator g_faults;

// Null for an allocation made to fail, else a block of `size` bytes (null when
// malloc has none).
void* allocate(std::size_t size, std::size_t align) noexcept {
    // The refusal is asked before malloc, so a refused call neither touches malloc nor counts as a
    // live block.
    if (g_faults.refuse()) return nullptr;
    // A zero-byte new must still return a distinct non-null pointer, and malloc(0) may return
    // null, which would read as a failure here.
    if (size == 0) size = 1;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 40 bytes at alignment 64 become (40 + 63) / 64 * 64 = 64. The plain forms pass alignment 0,
    // which takes the malloc branch.
    void* p = align <= alignof(std::max_align_t) ? std::malloc(size)
                                                 : std::aligned_alloc(align, (size + align - 1) / align * align);
    // Only successful blocks are counted, so live() rises and falls in step with release.
    if (p) g_faults.allocated();
    return p;
}

void* allocate_or_throw(std::size_t size, std::size_t align) {
    void* p = allocate(size, align);
    if (!p) throw std::bad_alloc();
    return p;
}

void release(void* p) noexcept {
    if (!p) return;
    // A null delete changes no count, matching allocate, which counts only non-null blocks.
    g_faults.freed();
    std::free(p);
}

}  // namespace

native::FaultyAllocator& native::operator_new_faults() { return g_faults; }

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<std::size_t>(a));
}

// Every delete form ends in free, whether the block came from malloc or aligned_alloc, so the size
// and alignment arguments are not needed.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
