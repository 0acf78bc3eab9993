/*
 * Checks which update sources are offered for a path and in what order. Each test builds a Bed,
 * which joins an UpdateSources to a clock that moves only when told to. It then feeds in source
 * lists, failures, latencies and transfer speeds and reads back the candidates. Health recorded
 * for a source drives its cool-down and its rank, while channel and path decide whether the
 * built-in origin goes first. Other tests cover the filter on source addresses, use from several
 * threads at once and the sorting of failures into damaged content and HTTP statuses.
 */
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/LogRecorder.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Sources = std::vector<std::string>;

constexpr const char* Primary = "https://site.example";
constexpr const char* Mirror = "https://mirror.example";
const std::string A = "https://a.example/_game";
const std::string B = "https://b.example/_game";
const std::string C = "https://c.example/_game";
// The primary origin with "/_game" added. The tests never put it in a list themselves, so where it
// shows up among the candidates, the sources added it.
const std::string BuiltIn = "https://site.example/_game";

struct Bed {
    // Both settings are functions that return a captured copy, so channel and HTTP permission stay
    // fixed for the life of a Bed.
    explicit Bed(std::optional<std::string> channel = std::nullopt, bool allowPlainHttp = false)
        : sources(
              [&] {
                  UpdateSourceSettings settings;
                  settings.PrimaryOrigin = Primary;
                  settings.MirrorOrigin = Mirror;
                  settings.Channel = [channel] { return channel; };
                  settings.AllowPlainHttp = [allowPlainHttp] { return allowPlainHttp; };
                  return settings;
              }(),
              clock) {}

    void Fail(const std::string& source, int times = 1) {
        // The clock stands still in this loop, so repeated failures form one streak at a single
        // instant.
        for (int failure = 0; failure < times; ++failure) {
            sources.RecordFailure(source, NetworkError("Connection reset."));
        }
    }

    // Members are initialized in the order they are declared, so the clock has to come before the
    // sources that are built with it.
    ManualClock clock;
    UpdateSources sources;
};

TEST(UpdateSources, CandidatesDropBlankMirrorAndDuplicateBases) {
    struct Case {
        const char* name;
        std::optional<Sources> configured;
        Sources expected;
    };
    // Duplicates are matched without regard to letter case or a trailing slash, and the first
    // entry keeps its place in trimmed form: A with a slash and its upper-case twin leave one A.
    // Blank entries are dropped too.
    const std::vector<Case> cases = {
        {"before any sources", std::nullopt, {"http://localhost"}},
        {"an empty list keeps the default", Sources{}, {"http://localhost"}},
        {"case and trailing slash", Sources{A + "/", "HTTPS://A.EXAMPLE/_game", B}, {A, B}},
        {"mirror tree is never a candidate", Sources{"https://MIRROR.example/_game/", A, "  "}, {A}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        Bed bed;
        if (entry.configured) {
            bed.sources.Initialize(*entry.configured);
        }
        EXPECT_EQ(bed.sources.GetCandidates("versions.json", false), entry.expected);
        // The second argument asks for ordering by health. None is recorded here, so both calls
        // must give the same list.
        EXPECT_EQ(bed.sources.GetCandidates("versions.json", true), entry.expected);
    }
}

TEST(UpdateSources, ImmutablePathsAreReleasesOfOneBuildAndContent) {
    // A release file counts when its name starts with "v" and has a hyphen before ".json":
    // "v-.json" passes, "v.json" does not, and "full-archives-v42-b7.json" fails on its start.
    // Letter case is ignored, but a leading slash makes the path fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"chunks/ab/cdef", true},         {"Ridazar/ab/cd", true},
        {"install/v42/models.pck", true}, {"releases/v42-b7.json", true},
        {"RELEASES/V42-b7.JSON", true},   {"releases/v42.json", false},
        {"releases/v-.json", true},       {"releases/v.json", false},
        {"releases/current.json", false}, {"releases/full-archives-v42-b7.json", false},
        {"install/current.json", false},  {"versions.json", false},
        {"version.txt", false},           {"/chunks/ab", false},
    };
    for (const auto& [path, immutable] : cases) {
        EXPECT_EQ(UpdateSources::IsImmutableGamePath(path), immutable) << path;
    }
}

TEST(UpdateSources, StableChannelPutsTheBuiltInOriginFirstForImmutableContent) {
    struct Case {
        std::optional<std::string> channel;
        std::string path;
        bool prefer;
    };
    const std::vector<Case> cases = {
        {"stable", "releases/v42-b7.json", true}, {"STABLE", "/ridazar/ab/cd", true},
        {"stable", "releases/v42.json", false},   {"stable", "", false},
        {"beta", "releases/v42-b7.json", false},  {std::nullopt, "chunks/ab", false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.path + " on " + entry.channel.value_or("(none)"));
        Bed bed(entry.channel);
        bed.sources.Initialize({A, B});
        // B is made very fast and the built-in origin very slow, so finding the latter in front
        // shows that the preference outweighs measured speed.
        bed.sources.RecordTransferSuccess(B, 50'000'000, 1s);
        bed.sources.RecordTransferSuccess(BuiltIn, 1000, 1s);
        EXPECT_EQ(bed.sources.ShouldPreferBuiltInOrigin(entry.path), entry.prefer);
        // With the preference the others keep their given order, A before B. Without it speed puts
        // B first, and the built-in origin is not offered.
        const Sources expected = entry.prefer ? Sources{BuiltIn, A, B} : Sources{B, A};
        EXPECT_EQ(bed.sources.GetCandidates(entry.path, true), expected);
    }

    // A cooling built-in origin moves behind the ready sources, which keep their given order.
    Bed bed("stable");
    bed.sources.Initialize({A, B});
    bed.Fail(BuiltIn);
    bed.sources.RecordTransferSuccess(B, 50'000'000, 1s);
    EXPECT_EQ(bed.sources.GetCandidates("chunks/ab", true), (Sources{A, B, BuiltIn}));
}

TEST(UpdateSources, FailuresCoolASourceDownUntilASuccess) {
    // Each failure in a row adds 20 seconds, up to 120: five give 100, six give 120, and nine stay
    // at 120 instead of 180.
    const std::vector<std::pair<int, std::chrono::seconds>> cases = {{1, 20s},  {2, 40s},  {3, 60s},
                                                                     {5, 100s}, {6, 120s}, {9, 120s}};
    for (const auto& [failures, cooldown] : cases) {
        SCOPED_TRACE(failures);
        Bed bed;
        Testing::WarningRecorder warnings;
        bed.Fail(A, failures);
        // With several failures the last warning is the one that names the final cool-down.
        EXPECT_EQ(warnings.At(LogLevel::Warning).back(), "Mirror temporarily deprioritized for " +
                                                             std::to_string(cooldown.count()) + "s: " + A +
                                                             " (Connection reset.)");
        EXPECT_EQ(bed.sources.Health(A)->FailureStreak, failures);
        // The two steps test the exact edge. After one failure the source still cools at 19
        // seconds and is ready at 20.
        bed.clock.Advance(cooldown - 1s);
        EXPECT_TRUE(bed.sources.IsCoolingDown(A));
        EXPECT_TRUE(bed.sources.IsCoolingDown("HTTPS://A.example/_game"));
        bed.clock.Advance(1s);
        EXPECT_FALSE(bed.sources.IsCoolingDown(A));
    }

    Bed bed;
    bed.Fail(A, 3);
    // The clock has not moved since the third failure, so it is the success that ends the
    // 60-second cool-down, not time.
    bed.sources.RecordSuccess(A, 80ms);
    EXPECT_FALSE(bed.sources.IsCoolingDown(A));
    EXPECT_EQ(bed.sources.Health(A)->FailureStreak, 0);
    EXPECT_FALSE(bed.sources.IsCoolingDown(B));
    // The question about B just before this must not have created a record for it.
    EXPECT_EQ(bed.sources.Health(B), std::nullopt);
}

TEST(UpdateSources, AveragesTakeTheFirstSampleThenMove) {
    Bed bed;
    bed.sources.RecordSuccess(A, 100ms);
    EXPECT_DOUBLE_EQ(bed.sources.Health(A)->AverageLatencyMs, 100);
    bed.sources.RecordSuccess(A, 200ms);
    // The old average weighs 0.8 and the new sample 0.2: 0.8 * 100 + 0.2 * 200 = 120.
    EXPECT_DOUBLE_EQ(bed.sources.Health(A)->AverageLatencyMs, 120);
    bed.sources.RecordSuccess(B, 0ms);
    // A latency of zero is counted as one millisecond.
    EXPECT_DOUBLE_EQ(bed.sources.Health(B)->AverageLatencyMs, 1);

    Testing::LogRecorder log(LogLevel::Debug);
    bed.sources.RecordTransferSuccess(A, 1000, 1s);
    EXPECT_DOUBLE_EQ(bed.sources.Health(A)->AverageBytesPerSecond, 1000);
    bed.sources.RecordTransferSuccess(A, 4000, 2s);
    // 4000 bytes in 2 seconds are 2000 a second, so the average moves from 1000 to 650 + 700 =
    // 1350.
    EXPECT_DOUBLE_EQ(bed.sources.Health(A)->AverageBytesPerSecond, 0.65 * 1000 + 0.35 * 2000);
    // No time at all counts as a millisecond; no bytes as one byte a second.
    bed.sources.RecordTransferSuccess(C, 5, 0s);
    // Five bytes in one assumed millisecond make 5000 a second, and the division by zero is
    // avoided.
    EXPECT_DOUBLE_EQ(bed.sources.Health(C)->AverageBytesPerSecond, 5000);
    bed.sources.RecordTransferSuccess(B, 0, 1s);
    EXPECT_DOUBLE_EQ(bed.sources.Health(B)->AverageBytesPerSecond, 1);
    EXPECT_EQ(log.StartingWith("Mirror transfer speed: " + A + ", current=").size(), 2u);
    // Latency samples leave the speed alone and the reverse.
    EXPECT_DOUBLE_EQ(bed.sources.Health(A)->AverageLatencyMs, 120);
}

TEST(UpdateSources, OrderPutsReadyReliableFastQuickSourcesFirst) {
    struct Case {
        const char* name;
        std::function<void(Bed&)> record;
        Sources expected;
    };
    // The cases stack the sort keys one on another: not cooling, fewer failures, higher speed,
    // lower latency and then the given order. A known speed or latency ranks before an unknown
    // one.
    const std::vector<Case> cases = {
        {"no health keeps the given order", [](Bed&) {}, {A, B, C}},
        {"a known latency before an unknown one",
         [](Bed& bed) { bed.sources.RecordSuccess(C, 250ms); },
         {C, A, B}},
        {"lower latency first",
         [](Bed& bed) {
             bed.sources.RecordSuccess(A, 300ms);
             bed.sources.RecordSuccess(B, 100ms);
         },
         {B, A, C}},
        {"speed decides before latency",
         [](Bed& bed) {
             bed.sources.RecordSuccess(A, 5ms);
             bed.sources.RecordTransferSuccess(C, 1000, 1s);
         },
         {C, A, B}},
        {"fewer failures before speed",
         [](Bed& bed) {
             bed.sources.RecordTransferSuccess(A, 9000, 1s);
             bed.Fail(A);
             // Thirty seconds outlast the 20-second cool-down but do not clear the streak. A is
             // ready again and has the highest speed, yet its one failure still puts it behind B
             // and C.
             bed.clock.Advance(30s);
             bed.sources.RecordTransferSuccess(B, 1000, 1s);
         },
         {B, C, A}},
        {"cooling sources last in their order",
         [](Bed& bed) {
             bed.sources.RecordTransferSuccess(A, 9000, 1s);
             bed.Fail(B);
             bed.Fail(A);
         },
         {C, A, B}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        Bed bed;
        bed.sources.Initialize({A, B, C});
        entry.record(bed);
        EXPECT_EQ(bed.sources.Order({A, B, C}), entry.expected);
        EXPECT_EQ(bed.sources.GetCandidates("versions.json", true), entry.expected);
    }

    Bed bed;
    bed.Fail(A);
    // Cooling moves a source back but does not remove it, so a lone source is still tried.
    EXPECT_EQ(bed.sources.Order({A}), Sources{A});
}

TEST(UpdateSources, RotationStartsConsecutiveRequestsOnDifferentMirrors) {
    const std::string D = "https://d.example/_game";
    struct Case {
        std::uint32_t seed;
        Sources expected;
    };
    // The shift is the seed modulo the number of ready sources, which is 3 because D is cooling
    // and stays last. Seed 4 gives 1 and starts at B, and 0xFFFFFFFF is divisible by 3 and starts
    // at A. Dividing by all four would start seed 4 at A.
    const std::vector<Case> cases = {{0, {A, B, C, D}},
                                     {1, {B, C, A, D}},
                                     {4, {B, C, A, D}},
                                     {3, {A, B, C, D}},
                                     {0xFFFFFFFFu, {A, B, C, D}}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.seed);
        Bed bed;
        bed.sources.Initialize({A, B, C, D});
        bed.Fail(D);
        EXPECT_EQ(bed.sources.GetRotatedCandidates("ridazar/ab/cd", entry.seed), entry.expected);
        // Until a speed is known install archives spread the same way.
        EXPECT_EQ(bed.sources.GetInstallArchiveCandidates("install/v2/a.zip", entry.seed), entry.expected);
    }

    // A known speed, one ready source, one candidate or preferred content: health order unchanged.
    Bed bed("stable");
    bed.sources.Initialize({A, B, C});
    // The path is immutable content on the stable channel, so seed 1 turns nothing. "payloads/" in
    // the next check is not, so there the list rotates and the built-in origin is absent.
    EXPECT_EQ(bed.sources.GetRotatedCandidates("ridazar/ab/cd", 1), (Sources{BuiltIn, A, B, C}));
    EXPECT_EQ(bed.sources.GetRotatedCandidates("payloads/ab/cd", 1), (Sources{B, C, A}));
    bed.sources.RecordTransferSuccess(C, 1000, 1s);
    // One measured speed is enough to stop the spreading of install archives: seed 1 would start
    // elsewhere, but the fastest source leads.
    EXPECT_EQ(bed.sources.GetInstallArchiveCandidates("packages/a.zip", 1), (Sources{C, A, B}));
    bed.Fail(A);
    bed.Fail(B);
    // Only C is ready now, which leaves nothing to rotate, and the cooling sources follow it.
    EXPECT_EQ(bed.sources.GetRotatedCandidates("payloads/ab/cd", 1), (Sources{C, A, B}));

    Bed single;
    single.sources.Initialize({A});
    single.Fail(A);
    EXPECT_EQ(single.sources.GetRotatedCandidates("payloads/ab/cd", 5), Sources{A});
    EXPECT_EQ(single.sources.GetInstallArchiveCandidates("payloads/ab/cd", 5), Sources{A});
}

// Manifests carry the hashes of every file the launcher later runs, so their sources must be
// authenticated; plain HTTP is for developers and loopback test servers.
TEST(UpdateSources, OnlyHttpsSourcesUnlessLoopbackOrDeveloperProfile) {
    struct Case {
        std::string url;
        bool builtIn;
        bool developer;
    };
    const std::vector<Case> cases = {
        {"https://a.example/_game", true, true},
        {"HTTPS://a.example:8443/_game", true, true},
        {"http://a.example/_game", false, true},
        {"http://localhost:8080/_game", true, true},
        {"http://127.0.0.1/_game", true, true},
        {"http://127.8.0.1/_game", true, true},
        {"http://[::1]:81/_game", true, true},
        {"http://128.0.0.1/_game", false, true},
        {"http://localhost.example/_game", false, true},
        {"ftp://a.example/_game", false, false},
        {"file:///srv/_game", false, false},
        {"/srv/_game", false, false},
        {"a.example/_game", false, false},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.url);
        EXPECT_EQ(UpdateSources::IsAcceptedSourceBase(entry.url, false), entry.builtIn);
        EXPECT_EQ(UpdateSources::IsAcceptedSourceBase(entry.url, true), entry.developer);
    }

    Bed bed;
    Testing::WarningRecorder warnings;
    bed.sources.Initialize({"http://plain.example/_game", A, "http://127.0.0.1:9/_game"});
    // The refused entry stood first, so the server address becomes the first one that was
    // accepted.
    EXPECT_EQ(bed.sources.ServerUrl(), A);
    EXPECT_EQ(*bed.sources.Configured(), (Sources{A, "http://127.0.0.1:9/_game"}));
    EXPECT_EQ(
        warnings.At(LogLevel::Warning),
        Sources{"Update source ignored, only https addresses are accepted: http://plain.example/_game"});
    // A bad entry in a list is skipped with a warning, but a single address set directly throws
    // and leaves the previous one in place.
    EXPECT_THROW(bed.sources.SetServerUrl("http://plain.example/_game"), ArgumentError);
    EXPECT_EQ(bed.sources.ServerUrl(), A);

    Bed developer(std::nullopt, true);
    developer.sources.Initialize({"http://plain.example/_game", A});
    EXPECT_EQ(developer.sources.ServerUrl(), "http://plain.example/_game");
    developer.sources.SetServerUrl("http://other.example/_game");
    // The address set directly goes in front, and the configured list stays behind it as a
    // fallback.
    EXPECT_EQ(developer.sources.GetCandidates("versions.json", false),
              (Sources{"http://other.example/_game", "http://plain.example/_game", A}));
}

// Transfers report health while others order candidates and the list is replaced: every reader
// sees one whole list and the health counts add up.
TEST(UpdateSources, SourcesAndHealthAreSafeToShareBetweenTransfers) {
    Bed bed;
    const Sources first = {A, B};
    const Sources second = {C};
    bed.sources.Initialize(first);
    std::atomic<bool> torn = false;
    {
        // The threads join when this vector is destroyed at the end of the block, so the checks
        // after it see the finished state.
        std::vector<std::jthread> threads;
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                bed.sources.Initialize(round % 2 == 0 ? second : first);
            }
        });
        for (int worker = 0; worker < 3; ++worker) {
            threads.emplace_back([&] {
                for (int round = 0; round < 200; ++round) {
                    bed.sources.RecordFailure(A, NetworkError("Reset."));
                    bed.sources.RecordTransferSuccess(B, 1000, 1s);
                    const Sources seen = *bed.sources.Configured();
                    const Sources candidates = bed.sources.GetRotatedCandidates("payloads/ab", round);
                    // The list may be replaced between the two reads, so they are not compared
                    // with each other. The limit of 3 is the number of distinct sources in use: A,
                    // B and C.
                    if ((seen != first && seen != second) || candidates.empty() || candidates.size() > 3) {
                        torn = true;
                    }
                }
            });
        }
    }
    EXPECT_FALSE(torn);
    // Three workers with 200 failures each make 600, so a lost update would show as a smaller
    // streak. No success is recorded for A, which would reset it.
    EXPECT_EQ(bed.sources.Health(A)->FailureStreak, 600);
    // Every sample is 1000, so the average stays there in whatever order the threads report.
    EXPECT_DOUBLE_EQ(bed.sources.Health(B)->AverageBytesPerSecond, 1000);
}

TEST(UpdateSources, TellsDamagedContentAndHttpStatusApart) {
    EXPECT_TRUE(UpdateSources::IsInvalidPayloadException(InvalidDataError("Tag mismatch.")));
    EXPECT_TRUE(UpdateSources::IsInvalidPayloadException(DamagedDataError("Hash mismatch.")));
    EXPECT_FALSE(UpdateSources::IsInvalidPayloadException(NetworkError("Reset.")));
    EXPECT_FALSE(UpdateSources::IsInvalidPayloadException(HttpError("Not found.", 404)));
    EXPECT_FALSE(UpdateSources::IsInvalidPayloadException(std::runtime_error("other")));

    EXPECT_EQ(UpdateSources::DescribeHttpStatus(HttpError("Not found.", 404)), "404 NotFound");
    // Status 0 stands for a failure without an HTTP status, so there is nothing to describe.
    EXPECT_EQ(UpdateSources::DescribeHttpStatus(HttpError("Broken body.", 0)), std::nullopt);
    EXPECT_EQ(UpdateSources::DescribeHttpStatus(NetworkError("Reset.")), std::nullopt);
}

}  // namespace
}  // namespace QuendaLauncher
