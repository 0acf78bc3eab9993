/*
 * Checks a byte counter that several threads update at once and that can tell one scope about its
 * first downloaded bytes. One test compares the totals after the writers have joined; the other
 * passes a scope's flow along with the bytes and watches how often its callback runs.
 */
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {

TEST(SessionStatsTest, CountsBytesPerSourceAcrossThreads) {
    SessionStats stats;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stats] {
            for (int i = 0; i < 1000; ++i) {
                stats.AddCdnBytes(3);
                stats.AddP2PBytes(2);
            }
        });
    }
    // Destroying a jthread joins it, so the 4 x 1000 rounds are complete before the totals are
    // read: 4000 x 3 = 12,000 CDN bytes and 4000 x 2 = 8,000 P2P bytes.
    threads.clear();
    stats.AddCdnBytes(-5);
    EXPECT_EQ(stats.CdnDownloadedBytes, 12'000 - 5);
    EXPECT_EQ(stats.P2PDownloadedBytes, 8'000);
    EXPECT_EQ(stats.TotalDownloadedBytes, 20'000 - 5);

    // Each instance counts for itself.
    EXPECT_EQ(SessionStats().TotalDownloadedBytes, 0);

    // Published mebibytes round down, so one byte short of 1,048,576 is still 0.
    EXPECT_EQ(SessionStats::ToPublishedMebibytes(1'048'575), 0);
    EXPECT_EQ(SessionStats::ToPublishedMebibytes(1'048'576), 1);
}

TEST(SessionStatsTest, OnlyTheScopeGivenLearnsOfTheFirstBytesOnce) {
    SessionStats stats;
    int outer = 0;
    int inner = 0;
    {
        auto outerScope = stats.BeginScope([&] { ++outer; });
        {
            auto innerScope = stats.BeginScope([&] { ++inner; });
            // Zero and negative amounts must not use up the single callback, or the ten bytes
            // below would go unreported.
            stats.AddCdnBytes(0, innerScope.Get().get());
            stats.AddP2PBytes(-1, innerScope.Get().get());
            EXPECT_EQ(inner, 0);
            stats.AddCdnBytes(10, innerScope.Get().get());
            stats.AddP2PBytes(10, innerScope.Get().get());
            EXPECT_EQ(inner, 1);
            EXPECT_EQ(outer, 0);
        }
        stats.AddCdnBytes(1, outerScope.Get().get());
        EXPECT_EQ(outer, 1);
    }

    // Bytes counted without the scope do not call back; the scope handed to work on another
    // thread does. A scope that ends before any bytes never calls back.
    int late = 0;
    {
        auto scope = stats.BeginScope([&] { ++late; });
        std::jthread([&stats] { stats.AddCdnBytes(5); }).join();
        EXPECT_EQ(late, 0);
        std::jthread([&stats, flow = scope.Get()] { stats.AddCdnBytes(5, flow.get()); }).join();
        EXPECT_EQ(late, 1);
    }
    int never = 0;
    auto ended = stats.BeginScope([&] { ++never; });
    // Fetched before Dispose so that the bytes below can still name the ended scope.
    const auto kept = ended.Get();
    ended.Dispose();
    stats.AddCdnBytes(5, kept.get());
    EXPECT_EQ(never, 0);
}

}  // namespace
}  // namespace QuendaLauncher
