#include "platform/Memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The arenas glibc's allocator has made in this process, as malloc_info
// lists them.
int arenas() {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    malloc_info(0, out);
    std::fclose(out);
    int n = 0;
    for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
    std::free(text);
    return n;
}

// Past the cap, new threads share the arenas there are. In a child
// process of its own, whose allocator no other test has touched.
TEST(Memory, ThreadsShareTheCappedArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of glibc's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            orva::limitAllocatorArenas(2);
            std::atomic<int> holding{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    void* p = std::malloc(1000);
                    ++holding;
                    while (holding.load() < 8) std::this_thread::yield();
                    std::free(p);
                });
            for (auto& t : threads) t.join();
            const int n = arenas();
            std::fprintf(stderr, "%d arenas\n", n);
            _exit(n <= 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// After a large block has been freed, the next one of half its size is
// still mapped on its own, not carved from an arena.
TEST(Memory, LargeBlocksStayOutOfTheArenasAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of glibc's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            orva::keepLargeBlocksApart();
            // Through a volatile pointer, so the compiler keeps the blocks.
            void* volatile first = std::malloc(8 << 20);
            std::free(first);
            void* volatile second = std::malloc(4 << 20);
            const size_t mapped = mallinfo2().hblks;
            std::free(second);
            std::fprintf(stderr, "%zu blocks mapped apart\n", mapped);
            _exit(mapped >= 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
