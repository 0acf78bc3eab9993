/*
 * Checks how a cached game route is validated, aged and chosen over the default address. The first
 * two tests call the static address and freshness checks directly. The others write a cache file,
 * plain or wrapped by ServerListCipher, and let the service read it: LoadCache yields the parsed
 * route or nothing, and ResolveAddress returns the cached address if that route is fresh and the
 * caller's default otherwise. Time comes from a manual clock, so the tests decide how old a route
 * is.
 */
#include "QuendaLauncher/Services/Servers/GameRouteService.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/MarkedUtf16.h"
#include "fixtures/ScopedTimeZone.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::LogRecorder;
using Testing::MarkedUtf16;
using Testing::TempDirectory;
using Testing::WriteText;

std::string Iso(std::chrono::system_clock::time_point moment) {
    return DateTime::FromUtc(moment).ToIso8601();
}

TEST(GameRouteService, ChecksTheAddressStrictly) {
    struct Case {
        std::optional<std::string> Address;
        bool Valid;
    };
    const std::vector<Case> cases = {
        {"29030:game.example.net", true},
        {"1:a", true},
        {"65535:10.0.0.255", true},
        {"  29030:game.example.net \t", true},
        {"29030:a-b.c", true},
        {"29030:", false},
        {std::nullopt, false},
        {"", false},
        {"0:game.example.net", false},
        {"65536:game.example.net", false},
        {"123456:game.example.net", false},
        {"-1:game.example.net", false},
        {"+80:game.example.net", false},
        {"game.example.net:29030", false},
        {"29030:10.0.0.256", false},
        {"29030:10.0.0", false},
        {"29030:10.0.0.0.1", false},
        {"29030:1..0.1", false},
        {"29030:-game.example.net", false},
        {"29030:game-.example.net", false},
        {"29030:" + std::string(64, 'a') + ".net", false},
        {"29030:" + std::string(63, 'a') + ".net", true},
        {"29030:game.example.net.", false},
        {"29030:game_server.net", false},
        {"29030:game example.net", false},
        {"29030:[::1]", false},
        {"29030:game.example.net:1", false},
        {"29030:" + std::string(254, 'a'), false},
    };
    for (const Case& c : cases) {
        // The view points into the string held by cases. A missing address stays an empty
        // optional, so it reaches the check as a different input from the empty string.
        const std::optional<std::string_view> address =
            c.Address ? std::optional<std::string_view>(*c.Address) : std::nullopt;
        EXPECT_EQ(GameRouteService::IsValidAddress(address), c.Valid) << c.Address.value_or("<none>");
    }
}

TEST(GameRouteService, ARouteIsFreshForTwelveHoursFromItsReceipt) {
    const auto received = std::chrono::system_clock::time_point{std::chrono::hours(24 * 365 * 50)};
    const GameRoute route{"trusted", "29030:route.example.net", received};
    struct Case {
        std::chrono::system_clock::duration Age;
        bool Fresh;
    };
    // The limit is inclusive: exactly 12 hours is still fresh, one second more is not. A negative
    // age means a receipt later than now, and even one second of it is refused.
    for (const Case& c : {Case{0s, true}, Case{11h + 59min, true}, Case{12h, true}, Case{12h + 1s, false},
                          Case{-1min, false}, Case{-1s, false}}) {
        EXPECT_EQ(GameRouteService::IsFresh(route, received + c.Age), c.Fresh)
            << std::chrono::duration_cast<std::chrono::seconds>(c.Age).count();
    }
    EXPECT_FALSE(GameRouteService::IsFresh(std::nullopt, received));
    // The age is 0 here, so the refusal has to come from the route itself, whose class is new and
    // whose address puts the host before the port.
    EXPECT_FALSE(GameRouteService::IsFresh(GameRoute{"new", "route.example.net:29030", received}, received));
    // Times at the ends of the clock's range are far off, never fresh.
    for (const auto far :
         {std::chrono::system_clock::time_point::min(), std::chrono::system_clock::time_point::max()}) {
        // The moment received lies after the epoch, so its distance from time_point::min() does
        // not fit the clock's signed count and a plain subtraction would overflow. Against max()
        // the age is merely negative.
        EXPECT_FALSE(
            GameRouteService::IsFresh(GameRoute{"trusted", "29030:route.example.net", far}, received));
    }
}

// The members are initialised in the order they stand: file needs temp, and service needs both
// file and clock. The null pointer gives the service no device registration to wait for.
class GameRouteCacheTest : public testing::Test {
protected:
    TempDirectory temp;
    ManualClock clock;
    fs::path file = GameRouteService::CachePath(temp.Path());
    GameRouteService service{file, nullptr, clock};

    // The class and the address are inserted as raw JSON, quotes included, so a test can pass
    // null; the stamp is quoted here. The member "other" is one the reader has to ignore.
    std::string Document(std::string_view receivedAt, std::string_view routeClass = "\"trusted\"",
                         std::string_view address = "\"29030:route.example.net\"") {
        return "{\"address\":" + std::string(address) + ",\"class\":" + std::string(routeClass) +
               ",\"receivedAt\":\"" + std::string(receivedAt) + "\",\"other\":[1]}";
    }
};

TEST_F(GameRouteCacheTest, ResolvesAFreshRouteAndFallsBackToTheDefault) {
    LogRecorder log(LogLevel::Info);
    EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:default.example.net");

    WriteText(file, MarkedUtf16(Document(Iso(clock.UtcNow() - 11h - 59min))));
    EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:route.example.net");

    WriteText(file, ServerListCipher::Encrypt(MarkedUtf16(Document(Iso(clock.UtcNow() - 1h)))));
    EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:route.example.net");

    // The route was one hour old when written, so this makes it 12 hours and 1 second old, just
    // past the limit, without touching the file.
    clock.Advance(11h + 1s);
    EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:default.example.net");

    const std::vector<std::string> expected = {
        "Game route for launch: default", "Game route for launch: cached", "Game route for launch: cached",
        "Game route for launch: default"};
    EXPECT_EQ(log.StartingWith("Game route"), expected);
}

// Where the system clock counts nanoseconds in 64 bits it spans roughly the years 1677 to 2262, so
// these stamps do not fit and must not wrap round to a moment near now. The stamps still parse, as
// the assertion on LoadCache shows; it is the freshness check that turns the route down.
TEST_F(GameRouteCacheTest, AStampAtEitherEndOfTheCalendarIsNeverFresh) {
    for (std::string_view stamp :
         {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00-14:00", "1000-06-01T00:00:00Z",
          "9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59+14:00"}) {
        WriteText(file, MarkedUtf16(Document(stamp)));
        ASSERT_TRUE(service.LoadCache()) << stamp;
        EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:default.example.net") << stamp;
    }
}

TEST_F(GameRouteCacheTest, ReadsTheRouteItsClassAndItsTime) {
    // Cut to whole seconds so that the equality below does not depend on how many fraction digits
    // the text form carries.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock.UtcNow());
    WriteText(file, MarkedUtf16(Document(Iso(now), "\"TRUSTED\"")));
    EXPECT_EQ(service.LoadCache(), (GameRoute{"trusted", "29030:route.example.net", now}));

    // The class is matched without regard to case, and a value other than trusted, or none, reads
    // as new instead of refusing the cache.
    for (std::string_view routeClass : {"null", "\"new\"", "\"other\""}) {
        WriteText(file, MarkedUtf16(Document(Iso(now), routeClass)));
        ASSERT_TRUE(service.LoadCache()) << routeClass;
        EXPECT_EQ(service.LoadCache()->Class, "new") << routeClass;
    }
    WriteText(file,
              MarkedUtf16(
                  "{\"address\":\"29030:route.example.net\",\"receivedAt\":\"2026-01-02T03:04:05+02:00\"}"));
    ASSERT_TRUE(service.LoadCache());
    EXPECT_EQ(Iso(service.LoadCache()->ReceivedAtUtc), "2026-01-02T01:04:05Z");
    EXPECT_EQ(
        service.LoadCache()->ToString(),
        "GameRoute { Class = new, Address = 29030:route.example.net, ReceivedAtUtc = 2026-01-02T01:04:05Z }");
}

TEST_F(GameRouteCacheTest, AStampWithoutAZoneIsLocalTime) {
    // POSIX zone strings count westward, so UTC-3 is three hours ahead of UTC and 03:04:05 local
    // time becomes 00:04:05Z.
    Testing::ScopedTimeZone zone("UTC-3");
    WriteText(file, MarkedUtf16(
                        "{\"address\":\"29030:route.example.net\",\"receivedAt\":\"2026-01-02T03:04:05\"}"));
    ASSERT_TRUE(service.LoadCache());
    EXPECT_EQ(Iso(service.LoadCache()->ReceivedAtUtc), "2026-01-02T00:04:05Z");
}

TEST_F(GameRouteCacheTest, RefusesDamagedCachesQuietlyOrWithADebugLine) {
    struct Case {
        const char* Name;
        std::string Bytes;
        bool DebugLine;
    };
    const std::string good = Document("2026-01-02T03:04:05Z");
    // Content without the mark, too short or lacking a usable address or stamp is dropped
    // silently; text that cannot be decoded or parsed, or a file that is too large, leaves a debug
    // line. The oversized row pads valid JSON with blanks, which JSON permits after the value, so
    // its size alone is the reason for refusal.
    const std::vector<Case> cases = {
        {"no byte-order mark", good, false},
        {"UTF-8 mark", "\xEF\xBB\xBF" + good, false},
        {"wrapped without the mark", ServerListCipher::Encrypt(good), false},
        {"wrapped and cut short", ServerListCipher::Encrypt(MarkedUtf16(good)).substr(0, 30), false},
        {"one byte", "\xFF", false},
        {"null address", MarkedUtf16(Document("2026-01-02T03:04:05Z", "null", "null")), false},
        {"no stamp", MarkedUtf16("{\"address\":\"29030:route.example.net\"}"), false},
        {"stamp that is no date", MarkedUtf16(Document("yesterday")), false},
        {"the literal null", MarkedUtf16("null"), false},
        {"not JSON", MarkedUtf16("{\"address\":"), true},
        {"an array", MarkedUtf16("[]"), true},
        {"odd UTF-16 length", MarkedUtf16(good) + "x", true},
        {"lone surrogate", std::string("\xFF\xFE\x00\xD8{\x00", 6), true},
        {"larger than a route cache", MarkedUtf16(good + std::string(GameRouteService::MaxCacheBytes, ' ')),
         true},
    };
    for (const Case& c : cases) {
        WriteText(file, c.Bytes);
        LogRecorder log(LogLevel::Debug);
        EXPECT_EQ(service.LoadCache(), std::nullopt) << c.Name;
        // Counted before ResolveAddress runs, since that call reads the cache again and could log
        // a second line.
        EXPECT_EQ(log.Count(LogLevel::Debug, "Game route: cache not read: "), c.DebugLine ? 1 : 0) << c.Name;
        EXPECT_EQ(service.ResolveAddress("29030:default.example.net"), "29030:default.example.net") << c.Name;
    }
}

TEST_F(GameRouteCacheTest, TruncatedAndFlippedCachesNeverFail) {
    const std::string good = ServerListCipher::Encrypt(
        MarkedUtf16(Document(Iso(clock.UtcNow()), "\"trusted\"", "\"29030:route.example.net\"")));
    for (std::size_t cut = 0; cut < good.size(); cut += 7) {
        WriteText(file, good.substr(0, cut));
        EXPECT_NO_THROW(service.ResolveAddress("29030:default.example.net")) << cut;
    }
    for (std::size_t at = 0; at < good.size(); at += 5) {
        std::string damaged = good;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        WriteText(file, damaged);
        const std::string address = service.ResolveAddress("29030:default.example.net");
        // Under a stream cipher a changed byte of the content changes just that byte of the text,
        // so the document may still parse. A dot, 0x2E, turned by 0x5A into 0x74 is a t, which
        // would make routetexample.net, still a valid host. The test therefore accepts another
        // well-formed address, but not a malformed one.
        EXPECT_TRUE(address == "29030:default.example.net" || GameRouteService::IsValidAddress(address))
            << at;
    }
}

// The device service shares the temporary directory and has its registration started before the
// route is asked for. The cached route has to come back whatever the registration ends in, as the
// test does not look at its result.
TEST_F(GameRouteCacheTest, WaitsForTheDeviceRegistrationFirst) {
    auto device =
        std::make_shared<DeviceFingerprintService>(DeviceFingerprintService::CachePath(temp.Path()));
    device->StartRegistration();
    GameRouteService withDevice(file, device, clock);
    WriteText(file, MarkedUtf16(Document(Iso(clock.UtcNow()))));
    EXPECT_EQ(withDevice.ResolveAddress("29030:default.example.net", 5s), "29030:route.example.net");
}

}  // namespace
}  // namespace QuendaLauncher
