// Counts the bytes that the current thread asks of the global operator new while a scope is
// open. The replaced operators live in alloc_counter.cpp, which every test program links.
#pragma once

#include <cstddef>

namespace vorlen::test_support {

class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    // Bytes requested on this thread since the scope opened.
    std::size_t bytes() const;
    // The most bytes held at once since the scope opened, as this thread's allocations and frees
    // add and remove them (their usable sizes), beyond what it held when the scope opened.
    std::size_t peak_bytes() const;
};

}  // namespace vorlen::test_support
