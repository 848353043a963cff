// Replaces the global allocation functions of each test program with thin ones over malloc that
// count, per thread, the bytes asked for while an AllocationScope is open.
#include "support/alloc_counter.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each operator new below goes through allocate and each operator delete through release, and both
// update thread-local counters that AllocationScope resets and reads. The counters move only while
// t_open_scopes is above zero. Only the outermost scope on a thread zeroes them, so a nested scope
// reads totals that began with the outer one.
thread_local int t_open_scopes = 0;
thread_local std::size_t t_bytes = 0;
// Signed, because a block allocated before the scope opened may be freed inside it: freeing 64
// usable bytes first gives -64, and a new block of 100 then gives 36, which is also the peak.
thread_local std::int64_t t_held = 0;
thread_local std::int64_t t_peak = 0;

void note_freed(void* block) {
    if (t_open_scopes > 0 && block != nullptr)
        t_held -= static_cast<std::int64_t>(malloc_usable_size(block));
}

void release(void* block) noexcept {
    // Must run before the free, as malloc_usable_size needs a live block.
    note_freed(block);
    std::free(block);
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (t_open_scopes > 0) t_bytes += size;
    void* block = nullptr;
    // malloc(0) may return null, which would look like a failure below; t_bytes has already taken
    // the true size, 0.
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
        // A failed posix_memalign need not leave the pointer null, and the checks below rely on
        // null.
        block = nullptr;
    }
    if (block == nullptr && !nothrow) throw std::bad_alloc();
    if (t_open_scopes > 0 && block != nullptr) {
        // The same measure as in note_freed, so allocating and freeing a block cancel out even
        // when malloc rounds the size up.
        t_held += static_cast<std::int64_t>(malloc_usable_size(block));
        t_peak = std::max(t_peak, t_held);
    }
    return block;
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain, false); }
void* operator new[](std::size_t size) { return allocate(size, kPlain, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // With nothrow set, failure returns null; an exception leaving this noexcept function would
    // end the program.
    return allocate(size, kPlain, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, kPlain, true);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align), false);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocate(size, static_cast<std::size_t>(align), false);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align), true);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(align), true);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}

namespace vorlen::test_support {

AllocationScope::AllocationScope() {
    if (t_open_scopes++ == 0) {
        t_bytes = 0;
        t_held = 0;
        t_peak = 0;
    }
}
AllocationScope::~AllocationScope() { --t_open_scopes; }
std::size_t AllocationScope::bytes() const { return t_bytes; }
// t_peak starts at 0 and only rises, so the cast never meets a negative value, even when t_held is
// below zero.
std::size_t AllocationScope::peak_bytes() const { return static_cast<std::size_t>(t_peak); }

}  // namespace vorlen::test_support
