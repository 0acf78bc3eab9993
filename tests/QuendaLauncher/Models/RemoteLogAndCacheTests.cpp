/*
 * Checks two JSON records: a batch of log entries, and a server list kept for one profile until an
 * expiry time. The records are built in memory, serialized through P2PJsonContext, compared with
 * the exact text and read back through ReadRecord. Further cases hold message truncation, the
 * moment of expiry, and how times with and without a zone are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "QuendaLauncher/Models/RemoteLogBatch.h"
#include "QuendaLauncher/Models/ServerDiscoveryCache.h"
#include "fixtures/ScopedTimeZone.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono;
using testing::MatchesRegex;
using Testing::ReadRecord;

TEST(RemoteLogBatch, EntriesKeepTheFirstFiveHundredCharacters) {
    const std::string whole(500, 'a');
    EXPECT_EQ(RemoteLogEntry::Make("Info", whole, 1).message, whole);
    EXPECT_EQ(RemoteLogEntry::Make("Info", whole + "b", 1).message, whole);
    // Characters, not bytes: 501 Cyrillic letters keep 500 of them, whole.
    std::string cyrillic;
    // A letter here takes two bytes in UTF-8, so 501 letters are 1002 bytes and the 500 kept are
    // 1000. A cut at 500 bytes would leave just 250 letters.
    for (int i = 0; i < 501; ++i) {
        cyrillic += "\xD0\xB4";
    }
    EXPECT_EQ(RemoteLogEntry::Make("Info", cyrillic, 1).message, cyrillic.substr(0, 1000));
}

TEST(RemoteLogBatch, BatchIsWrittenInOrder) {
    const std::string session = NewLogSessionId();
    EXPECT_THAT(session, MatchesRegex("[0-9a-f]{16}"));
    RemoteLogBatch batch{"2.1.0", session, session, "install-x",
                         std::vector{RemoteLogEntry::Make("Warning", "disk <low>", 1767225600)}};
    const std::string text = P2PJsonContext::Serialize(batch);
    EXPECT_EQ(text,
              R"({"version":"2.1.0","peerId":")" + session + R"(","sessionId":")" + session +
                  R"(","deviceId":"install-x","logs":[{"level":"Warning","message":"disk \u003Clow\u003E",)"
                  R"("timestamp":1767225600}]})");
    EXPECT_EQ(ReadRecord<RemoteLogBatch>(text), batch);
}

TEST(ServerDiscoveryCache, ExpiryIsWrittenWithAnOffsetAndComparedAsAMoment) {
    const auto saved = sys_days{year{2026} / March / 2} + hours(10) + minutes(20) + seconds(30);
    ServerDiscoveryCache cache{"tarnesk", std::vector<std::string>{"https://a/", "https://b/"},
                               DateTimeOffset::FromUtc(saved + hours(1))};
    const std::string text = P2PJsonContext::Serialize(cache);
    EXPECT_EQ(
        text,
        R"({"profileId":"tarnesk","servers":["https://a/","https://b/"],"expiresAt":"2026-03-02T11:20:30+00:00"})");
    EXPECT_EQ(ReadRecord<ServerDiscoveryCache>(text), cache);

    EXPECT_TRUE(cache.IsValidFor("tarnesk", saved));
    // The expiry moment itself, 11:20:30, still counts as valid; one second later does not.
    EXPECT_TRUE(cache.IsValidFor("tarnesk", saved + hours(1)));
    EXPECT_FALSE(cache.IsValidFor("tarnesk", saved + hours(1) + seconds(1)));
    EXPECT_FALSE(cache.IsValidFor("Tarnesk", saved));

    // A quarter second is written as .25, without trailing zeros.
    cache.expiresAt = DateTimeOffset::FromUtc(saved + milliseconds(250));
    EXPECT_THAT(P2PJsonContext::Serialize(cache), testing::HasSubstr(R"("2026-03-02T10:20:30.25+00:00")"));
}

TEST(ServerDiscoveryCache, ReadingTakesZAsUtcAndNoZoneAsLocalTime) {
    // POSIX zone strings count hours west of Greenwich, so the minus sign puts local time ahead of
    // UTC.
    const Testing::ScopedTimeZone zone("UTC-3");  // three hours east of UTC, no daylight saving
    const auto utc = ReadRecord<ServerDiscoveryCache>(R"({"expiresAt":"2026-03-02T10:20:30Z"})").expiresAt;
    const auto local = ReadRecord<ServerDiscoveryCache>(R"({"expiresAt":"2026-03-02T10:20:30"})").expiresAt;
    const auto shifted =
        ReadRecord<ServerDiscoveryCache>(R"({"expiresAt":"2026-03-02T13:20:30+03:00"})").expiresAt;
    EXPECT_EQ(utc.OffsetMinutes, 0);
    EXPECT_EQ(local.OffsetMinutes, 180);
    // 10:20:30 read at +03:00 is 07:20:30 UTC, three hours of ticks less than the Z form.
    EXPECT_EQ(local.UtcTicks(), utc.UtcTicks() - 3 * 3600 * DateTime::TicksPerSecond);
    EXPECT_EQ(shifted.UtcTicks(), utc.UtcTicks());
    EXPECT_EQ(shifted.ToIso8601(), "2026-03-02T13:20:30+03:00");

    // A missing list keeps its empty default, while an explicit null is kept apart as no value.
    EXPECT_EQ(ReadRecord<ServerDiscoveryCache>("{}").servers, std::vector<std::string>());
    EXPECT_EQ(ReadRecord<ServerDiscoveryCache>(R"({"servers":null})").servers, std::nullopt);
    EXPECT_EQ(P2PJsonContext::Serialize(ServerDiscoveryCache{}),
              R"({"profileId":"","servers":[],"expiresAt":"0001-01-01T00:00:00+00:00"})");
    EXPECT_FALSE(Testing::ReadError<ServerDiscoveryCache>(R"({"expiresAt":"tomorrow"})").empty());
}

}  // namespace
}  // namespace QuendaLauncher
