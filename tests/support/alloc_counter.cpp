// Replaces the global allocation functions of each test program with thin ones over malloc that
// count, per thread, the bytes asked for while an AllocationScope is open.
#include "support/alloc_counter.hpp"

#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace {

thread_local int t_open_scopes = 0;
thread_local std::size_t t_bytes = 0;

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
    if (t_open_scopes > 0) t_bytes += size;
    void* block = nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) {
        block = std::malloc(size);
    } else if (posix_memalign(&block, alignment, size) != 0) {
        block = nullptr;
    }
    if (block == nullptr && !nothrow) throw std::bad_alloc();
    return block;
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain, false); }
void* operator new[](std::size_t size) { return allocate(size, kPlain, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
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

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace vorlen::test_support {

AllocationScope::AllocationScope() {
    if (t_open_scopes++ == 0) t_bytes = 0;
}
AllocationScope::~AllocationScope() { --t_open_scopes; }
std::size_t AllocationScope::bytes() const { return t_bytes; }

}  // namespace vorlen::test_support
