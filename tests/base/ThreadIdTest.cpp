/*
 * Checks that the int thread id and the win32 one agree within a worker thread.
 */
#include "base/ThreadId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>
#include <utility>

#include "win32/win32.h"

namespace commonutil {
namespace {

TEST(ThreadIdTest, GetCurrentThreadIdIntIsTheCallingThreadsKernelId) {
    std::promise<std::pair<int, std::uint32_t>> ids;
    std::thread([&] { ids.set_value({GetCurrentThreadIdInt(), win32::GetCurrentThreadId()}); }).join();
    const auto got = ids.get_future().get();
    EXPECT_EQ(got.first, static_cast<int>(got.second));
    // The main thread is still alive, so its id must differ; an id cached process-wide would fail
    // here.
    EXPECT_NE(got.first, GetCurrentThreadIdInt());
}

}  // namespace
}  // namespace commonutil
