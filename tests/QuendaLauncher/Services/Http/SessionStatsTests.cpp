/*
 * Checks the download counters, which are shared by the whole process, and the scopes that call
 * back once when their first bytes arrive. A scope belongs to the thread that began it unless it
 * is carried to another.
 */
#include "QuendaLauncher/Services/Http/SessionStats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {

TEST(SessionStatsTest, CountsBytesPerSourceAcrossThreads) {
    // Other tests add to the same counters, so only differences from these starting values are
    // compared.
    const auto cdn = SessionStats::CdnDownloadedBytes.load();
    const auto p2p = SessionStats::P2PDownloadedBytes.load();
    const auto total = SessionStats::TotalDownloadedBytes.load();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                SessionStats::AddCdnBytes(3);
                SessionStats::AddP2PBytes(2);
            }
        });
    }
    // Destroying the threads joins them, so all additions are done before the totals are read. 4
    // threads x 1000 rounds x 3 bytes give 12,000.
    threads.clear();
    // A negative amount is subtracted from the counters, not ignored.
    SessionStats::AddCdnBytes(-5);
    EXPECT_EQ(SessionStats::CdnDownloadedBytes - cdn, 12'000 - 5);
    EXPECT_EQ(SessionStats::P2PDownloadedBytes - p2p, 8'000);
    EXPECT_EQ(SessionStats::TotalDownloadedBytes - total, 20'000 - 5);

    // Rounds down: one byte short of a mebibyte still counts as 0.
    EXPECT_EQ(SessionStats::ToPublishedMebibytes(1'048'575), 0);
    EXPECT_EQ(SessionStats::ToPublishedMebibytes(1'048'576), 1);
}

TEST(SessionStatsTest, OnlyTheInnermostScopeLearnsOfTheFirstBytesOnce) {
    int outer = 0;
    int inner = 0;
    {
        auto outerScope = SessionStats::BeginScope([&] { ++outer; });
        {
            auto innerScope = SessionStats::BeginScope([&] { ++inner; });
            // Zero and negative amounts do not count as first bytes.
            SessionStats::AddCdnBytes(0);
            SessionStats::AddP2PBytes(-1);
            EXPECT_EQ(inner, 0);
            SessionStats::AddCdnBytes(10);
            SessionStats::AddP2PBytes(10);
            EXPECT_EQ(inner, 1);
            EXPECT_EQ(outer, 0);
        }
        // With the inner scope gone the outer one is current again, and its callback is still
        // unused.
        SessionStats::AddCdnBytes(1);
        EXPECT_EQ(outer, 1);
    }
    EXPECT_EQ(SessionStats::CurrentScope(), nullptr);

    // A scope that ends before any bytes never calls back; other threads have their own scope,
    // unless the flow's scope is carried there.
    int late = 0;
    {
        auto scope = SessionStats::BeginScope([&] { ++late; });
        std::jthread([] { SessionStats::AddCdnBytes(5); }).join();
        EXPECT_EQ(late, 0);
        // The capture is evaluated on the starting thread, which is what hands over its scope.
        std::jthread([flow = SessionStats::CurrentScope()] {
            SessionStats::FlowScope carried(flow);
            SessionStats::AddCdnBytes(5);
        }).join();
        EXPECT_EQ(late, 1);
    }
    int never = 0;
    SessionStats::BeginScope([&] { ++never; }).Dispose();
    SessionStats::AddCdnBytes(5);
    EXPECT_EQ(never, 0);
}

}  // namespace
}  // namespace QuendaLauncher
