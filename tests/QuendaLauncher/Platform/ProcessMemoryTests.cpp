// The allocator limit takes effect: however many threads allocate at once, they share at most
// the allowed heaps.
#include <gtest/gtest.h>

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Platform/ProcessMemory.h"

namespace QuendaLauncher::Platform {
namespace {

#if defined(M_ARENA_MAX)
// The heaps the allocator has made so far, from its own report.
int HeapCount() {
    char* text = nullptr;
    std::size_t length = 0;
    FILE* report = ::open_memstream(&text, &length);
    ::malloc_info(0, report);
    std::fclose(report);
    const std::string xml(text, length);
    std::free(text);
    int heaps = 0;
    for (std::size_t at = xml.find("<heap nr="); at != std::string::npos;
         at = xml.find("<heap nr=", at + 1)) {
        ++heaps;
    }
    return heaps;
}

TEST(ProcessMemory, ThreadsAllocatingAtOnceShareAtMostTheAllowedHeaps) {
    LimitAllocatorHeaps();
    constexpr int Threads = 3 * AllocatorHeaps;
    // Every thread holds a block while all the others take theirs, so none can reuse a heap
    // another let go of.
    std::barrier allHold(Threads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&] {
            void* block = std::malloc(4096);
            allHold.arrive_and_wait();
            std::free(block);
        });
    }
    threads.clear();
    EXPECT_LE(HeapCount(), AllocatorHeaps);
}
#endif

}  // namespace
}  // namespace QuendaLauncher::Platform
