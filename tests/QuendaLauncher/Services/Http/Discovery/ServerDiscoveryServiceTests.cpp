/*
 * Checks where ServerDiscoveryService gets its game update servers and in what order it falls
 * back: settings override, the profile's own servers, the downloaded document, the disk cache, and
 * at last an exception. A local server gives whatever answer the test has set, and the service
 * built by Make reports endpoints through a callback that fills a record in the fixture. Tests set
 * up the answer, profile, settings or cache file first, then run discovery and look at the
 * returned list, the record, the log lines and the cache file. Time-outs and cache expiry follow a
 * manual clock, so they do not depend on the speed of the machine.
 */
#include "QuendaLauncher/Services/Http/Discovery/ServerDiscoveryService.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/ServerDiscoveryCache.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FakeSettingsService.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

using FakeSettings = FakeSettingsService;

// What the service last handed to the configuration. For DhtNodes an absent value and an empty
// list mean different things, and Calls tells a document without endpoints from one that was
// refused.
struct Endpoints {
    int Calls = 0;
    std::optional<std::string> MinimumVersion, Website, News, Register;
    std::optional<std::vector<std::string>> DhtNodes;
};

std::string Normalized(std::string_view address) {
    std::string_view text = Trim(address);
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return ToLowerAscii(text);
}

FaultResponse Document(const std::string& body, int status = 200) {
    FaultResponse response;
    response.Status = status;
    response.Body = body;
    return response;
}

class DiscoveryTest : public ::testing::Test {
protected:
    // Members are built in the order of declaration and bed_ comes last, so everything this
    // callback uses exists before a request can arrive. The callback runs on the server's side
    // while the test goes on, hence the atomic counter and the lock around the agent and the
    // answer.
    DiscoveryTest()
        : bed_([this](const FaultRequest& request) {
              ++requests_;
              std::lock_guard lock(mutex_);
              userAgent_ = request.Header("user-agent").value_or("");
              return answer_;
          }) {}

    // The answer stays in force for all later requests until it is replaced. The lock keeps a
    // request from copying it half written.
    void Answer(FaultResponse answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::string UserAgent() {
        std::lock_guard lock(mutex_);
        return userAgent_;
    }

    // Each call builds a new service with a new connection handler, while settings, clock, profile
    // and cache path are the fixture's. Whatever one service leaves for the next therefore passes
    // through the cache file.
    std::unique_ptr<ServerDiscoveryService> Make(std::chrono::milliseconds timeout = 5000ms) {
        ServerDiscoveryOptions options;
        CurlHandlerOptions curl;
        curl.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
        options.Connection = std::make_shared<CurlHttpHandler>(curl);
        options.Origin = &bed_.Origin();
        options.DiscoveryUrl = bed_.Url("/api/launcher-config.json");
        options.Timeout = timeout;
        // Read at the time of the call, so a change to profile_ also reaches a service that
        // already exists.
        options.ActiveProfile = [this] { return profile_; };
        // WriteCache and ReadCache spell out the same path, so the three must change together. The
        // file name stays the same whatever profile id is stored inside, which lets a test plant
        // another profile's cache here.
        options.CachePath = bed_.Folder() / ".cache" / "servers-tarnesk.json";
        // Writes without a lock: tests read or reset the record only while no discovery is
        // running.
        options.ApplyEndpoints = [this](auto minimum, auto website, auto news, auto dht, auto registration) {
            ++endpoints_.Calls;
            endpoints_.MinimumVersion = minimum;
            endpoints_.Website = website;
            endpoints_.News = news;
            endpoints_.DhtNodes = dht;
            endpoints_.Register = registration;
        };
        // The allow-list: the profile's own servers, or the test servers when it has none.
        auto allowed = [this](const ServerProfile& profile, const std::string& address) {
            if (IsBlank(address)) {
                return false;
            }
            // A match with the profile's servers accepts at once. Otherwise allowList_ is
            // consulted, also when the profile has servers of its own. Only the address is
            // normalized for that second look-up, so the entries of allowList_ must already be
            // lower case and without a final slash.
            for (const auto& server : profile.PatchServers) {
                if (Normalized(server) == Normalized(address)) {
                    return true;
                }
            }
            return std::find(allowList_.begin(), allowList_.end(), Normalized(address)) != allowList_.end();
        };
        return std::make_unique<ServerDiscoveryService>(settings_, allowed, clock_, timers_, options);
    }

    void WriteCache(const std::string& profileId, std::chrono::system_clock::time_point expiresAt,
                    std::vector<std::string> servers = {"https://cached.test/_game"}) {
        ServerDiscoveryCache cache;
        cache.profileId = profileId;
        cache.servers = std::move(servers);
        cache.expiresAt = DateTimeOffset::FromUtc(expiresAt);
        std::filesystem::create_directories(bed_.Folder() / ".cache");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a service can read it.
        std::ofstream(bed_.Folder() / ".cache" / "servers-tarnesk.json") << P2PJsonContext::Serialize(cache);
    }
    std::optional<ServerDiscoveryCache> ReadCache() {
        return P2PJsonContext::Deserialize<ServerDiscoveryCache>(
            Platform::ReadFile(bed_.Folder() / ".cache" / "servers-tarnesk.json", 1 << 20));
    }

    // Declared before timers_, which is built from it. Time moves only when a test advances it, so
    // expiry times can be compared exactly.
    ManualClock clock_;
    TimerQueue timers_{clock_};
    std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
    ServerProfile profile_ = [] {
        ServerProfile profile;
        profile.Id = "tarnesk";
        return profile;
    }();
    std::vector<std::string> allowList_ = {"https://a.test/_game", "https://b.test/_game",
                                           "https://cached.test/_game"};
    FaultResponse answer_ = Document(R"({"servers":["https://a.test/_game"]})");
    std::atomic<int> requests_{0};
    std::string userAgent_;
    std::mutex mutex_;
    Endpoints endpoints_;
    // Last, so that its server stops before the state its handler uses goes.
    DownloadTestBed bed_;
};

TEST_F(DiscoveryTest, OverrideThenProfileWithoutTheNetwork) {
    settings_->UpdateSettings([](SettingsModel& s) {
        s.gameUpdateServerOverride = std::vector<std::string>{
            "https://evil.test/_game", " https://B.test/_game// ", "https://b.test/_game"};
    });
    LogLines log;
    // The first entry is not on the allow-list. The second is trimmed and loses its slashes but
    // keeps its capital B, and the third is the same address in lower case, so it is dropped as a
    // duplicate.
    EXPECT_EQ(Make()->DiscoverServers({}), std::vector<std::string>{"https://B.test/_game"});
    EXPECT_EQ(log.Containing("Trusted dev override game update servers: 1").size(), 1u);
    EXPECT_EQ(
        log.Containing("Rejected game update server from settings override: 'https://evil.test/_game' for "
                       "profile 'tarnesk'")
            .size(),
        1u);

    // An override refused in full falls through to the profile's servers, entry by entry.
    settings_->UpdateSettings([](SettingsModel& s) {
        s.gameUpdateServerOverride = std::vector<std::string>{"https://x.test", "https://y.test"};
    });
    // The profile's own servers pass the allow-list by being in the profile. The first two differ
    // only in case and a final slash, so two of the three remain.
    profile_.PatchServers = {"https://p1.test/_game/", "https://P1.test/_game", "https://p2.test/_game"};
    WarningRecorder warnings;
    EXPECT_EQ(Make()->DiscoverServers({}),
              (std::vector<std::string>{"https://p1.test/_game", "https://p2.test/_game"}));
    EXPECT_EQ(warnings.Containing("from settings override").size(), 2u);
    // Both runs were settled locally: no request was sent, no endpoint applied and no cache folder
    // created.
    EXPECT_EQ(requests_, 0);
    EXPECT_EQ(endpoints_.Calls, 0);
    EXPECT_FALSE(std::filesystem::exists(bed_.Folder() / ".cache"));
}

TEST_F(DiscoveryTest, DocumentGivesServersEndpointsAndACache) {
    Answer(Document(R"({"min_version":"2.0.0","web_url":"https://site.test","news_url":null,
        "register_url":"http://site.test/register","dht_nodes":["n1:6881",null,"  ",""],
        "servers":["https://a.test/_game/", null, "", "https://evil.test", "https://A.test/_game"],"ttl":120,
        "other":{"x":1}})"));
    LogLines log;
    auto service = Make();

    // Five entries shrink to one: null and the empty string are skipped, evil.test is not allowed,
    // and the last repeats the first in another case.
    EXPECT_EQ(service->DiscoverServers({}), std::vector<std::string>{"https://a.test/_game"});

    EXPECT_EQ(UserAgent(), "TarneskLauncher/1.0");
    EXPECT_EQ(endpoints_.Calls, 1);
    EXPECT_EQ(endpoints_.MinimumVersion, "2.0.0");
    EXPECT_EQ(endpoints_.Website, "https://site.test");
    // An explicit null counts as no link and does not spoil the document.
    EXPECT_EQ(endpoints_.News, std::nullopt);
    EXPECT_EQ(endpoints_.Register, "http://site.test/register");
    EXPECT_EQ(endpoints_.DhtNodes, std::vector<std::string>{"n1:6881"});
    const auto cache = ReadCache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->profileId, "tarnesk");
    EXPECT_EQ(cache->servers, std::vector<std::string>{"https://a.test/_game"});
    // The expiry is the clock's time plus the document's ttl of 120 seconds. It can be compared to
    // the tick because the clock has not moved since.
    EXPECT_EQ(cache->expiresAt.UtcTicks(), DateTime::FromUtc(clock_.UtcNow() + 120s).Ticks);
    EXPECT_EQ(log.Containing("[ServerDiscovery] 1 game update servers from API").size(), 1u);
    EXPECT_EQ(log.Containing("[ServerDiscovery] Cache saved, TTL=120s, expires=").size(), 1u);
    EXPECT_TRUE(log.Containing("expires=")[0].ends_with("Z"));
}

TEST_F(DiscoveryTest, OnlyWebLinksReachTheBrowserSettings) {
    const std::pair<std::string, bool> cases[] = {
        {"https://site.test/news", true}, {"http://site.test", true},    {"", false},
        {"javascript:alert(1)", false},   {"file:///etc/passwd", false}, {"ftp://site.test", false},
        {"//site.test/path", false},      {"site.test", false},          {"https://site.test/a b", false},
        {"https://site.test/\nx", false},
    };
    for (const auto& [link, accepted] : cases) {
        endpoints_ = {};
        std::string escaped;
        // A raw line break is not allowed inside a JSON string. It is escaped so that the document
        // parses and the link itself is what gets refused.
        for (char c : link) {
            escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        Answer(Document(R"({"web_url":")" + escaped + R"(","news_url":")" + escaped +
                        R"(","register_url":")" + escaped + R"(","servers":["https://a.test/_game"]})"));
        WarningRecorder warnings;
        // The list is not looked at here. A valid server is in the document so that discovery
        // succeeds and a bad link costs nothing but that link.
        Make()->DiscoverServers({});
        EXPECT_EQ(endpoints_.Website.has_value(), accepted) << link;
        EXPECT_EQ(endpoints_.News.has_value(), accepted) << link;
        EXPECT_EQ(endpoints_.Register.has_value(), accepted) << link;
        // The same link is used for all three fields, so a refused one is reported three times.
        // The empty string is warned about as well, unlike an absent link.
        EXPECT_EQ(warnings.Containing("not an absolute http or https URL").size(), accepted ? 0u : 3u)
            << link;
    }
}

TEST_F(DiscoveryTest, FallsBackToTheCacheWhenTheDocumentFails) {
    struct Case {
        const char* Name;
        FaultResponse Answer;
        const char* Warning;
        // One when the document is well formed but has no usable server, since its endpoints are
        // applied before the list is found empty. Zero when the document is refused as a whole or
        // never arrives.
        int EndpointCalls;
    };
    FaultResponse stall;
    stall.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
    FaultResponse stallInBody = Document(R"({"servers":["https://a.test/_game"]})");
    stallInBody.Behaviour = FaultResponse::Fault::StallAfterBytes;
    // Stops the answer after five bytes, which shows that the time-out also covers an answer that
    // has already begun.
    stallInBody.FaultBytes = 5;
    const Case cases[] = {
        {"no servers", Document(R"({"web_url":"https://site.test","dht_nodes":[]})"),
         "API returned empty game update server list, falling back to cache", 1},
        {"blank servers", Document(R"({"servers":["", "  ", null]})"),
         "API returned empty game update server list, falling back to cache", 1},
        {"web_url of the wrong type", Document(R"({"web_url":5,"servers":["https://a.test/_game"]})"),
         "API unavailable: ", 0},
        {"not an object", Document(R"(["https://a.test/_game"])"), "API unavailable: ", 0},
        {"server error", Document("", 500), "API unavailable: ", 0},
        {"too deep", Document(std::string(100, '[') + std::string(100, ']')), "API unavailable: ", 0},
        {"silent server", stall, "API timeout, falling back to cache", 0},
        {"silent in the body", stallInBody, "API timeout, falling back to cache", 0},
    };
    // Written once for all the cases, so none of them may replace or spoil it. The two silent
    // cases move the clock by 5 seconds each, 10 in all, which leaves it valid within its 60
    // seconds.
    WriteCache("tarnesk", clock_.UtcNow() + 60s);
    for (const auto& c : cases) {
        Answer(c.Answer);
        endpoints_ = {};
        LogLines log;
        // The time-out runs on the test's clock: a silent server meets it once the request is
        // in and the clock moves past it; an answer never does, however slow the machine.
        const bool silent = c.Answer.Behaviour != FaultResponse::Fault::None;
        auto service = Make();
        // Taken before the discovery starts. A count read later could already include this
        // request, and the wait below would then never end well.
        const int before = requests_;
        auto servers = std::async(std::launch::async, [&] { return service->DiscoverServers({}); });
        if (silent) {
            EXPECT_TRUE(WaitUntil([&] { return requests_ > before; })) << c.Name;
            // Equal to the default time-out in Make. The two values must stay in step, or the
            // clock stops short of the deadline.
            clock_.Advance(5000ms);
        }
        EXPECT_EQ(servers.get(), std::vector<std::string>{"https://cached.test/_game"}) << c.Name;
        EXPECT_EQ(log.Containing(c.Warning).size(), 1u) << c.Name;
        EXPECT_EQ(log.Containing("1 game update servers from disk cache").size(), 1u) << c.Name;
        EXPECT_EQ(endpoints_.Calls, c.EndpointCalls) << c.Name;
    }
    bed_.Server().ReleaseStalls();
    EXPECT_EQ(endpoints_.DhtNodes, std::nullopt);

    // A broken document is quoted in the warning only in part.
    Answer(Document(R"({"servers":["https://a.test/_game)" + std::string(100'000, 'x')));
    {
        LogLines log;
        EXPECT_EQ(Make()->DiscoverServers({}), std::vector<std::string>{"https://cached.test/_game"});
        const auto warning = log.Containing("[ServerDiscovery] API unavailable: ");
        ASSERT_EQ(warning.size(), 1u);
        EXPECT_LT(warning[0].size(), 1000u);
    }

    // The caller's own stop is no time-out: the document counts as unavailable.
    Answer(Document(R"({"servers":["https://a.test/_game"]})"));
    std::stop_source stop;
    // The stop is requested before the call, yet discovery does not throw: it logs the document as
    // unavailable and still answers from the cache.
    stop.request_stop();
    LogLines log;
    EXPECT_EQ(Make()->DiscoverServers(stop.get_token()),
              std::vector<std::string>{"https://cached.test/_game"});
    EXPECT_EQ(log.Containing("[ServerDiscovery] API unavailable: ").size(), 1u);
    EXPECT_TRUE(log.Containing("API timeout").empty());
}

TEST_F(DiscoveryTest, TheDocumentsShapeDecidesWhatIsAccepted) {
    struct Case {
        const char* Document;
        bool Accepted;
        // Distinguishes a missing "dht_nodes", which stays absent, from an empty list, which is
        // passed on as empty.
        std::optional<std::vector<std::string>> DhtNodes;
    };
    // Null is skipped as an element of a list but refused in place of the list, and an element of
    // another type refuses the document. Text after the closing brace and a trailing comma are
    // refused too. An empty object is accepted, since parsing does not demand any servers.
    const Case cases[] = {
        {R"({})", true, std::nullopt},
        {R"({"dht_nodes":[]})", true, std::vector<std::string>{}},
        {R"({"dht_nodes":[null," ","n:1"],"x":[{"y":null}]})", true, std::vector<std::string>{"n:1"}},
        {R"({"dht_nodes":null})", false, std::nullopt},
        {R"({"servers":null})", false, std::nullopt},
        {R"({"servers":"https://a.test/_game"})", false, std::nullopt},
        {R"({"servers":[5]})", false, std::nullopt},
        {R"({"min_version":2})", false, std::nullopt},
        {R"(null)", false, std::nullopt},
        {R"({"servers":[]} {})", false, std::nullopt},
        {R"({"servers":[],})", false, std::nullopt},
    };
    // One service serves all the cases, because ParseConfig takes the text directly and its effect
    // is seen in endpoints_, which is reset each time.
    auto service = Make();
    for (const auto& c : cases) {
        endpoints_ = {};
        try {
            service->ParseConfig(c.Document);
            EXPECT_TRUE(c.Accepted) << c.Document;
            EXPECT_EQ(endpoints_.Calls, 1) << c.Document;
            EXPECT_EQ(endpoints_.DhtNodes, c.DhtNodes) << c.Document;
        } catch (const InvalidDataError&) {
            EXPECT_FALSE(c.Accepted) << c.Document;
            // A refused document hands nothing to the configuration.
            EXPECT_EQ(endpoints_.Calls, 0) << c.Document;
        }
    }
}

TEST_F(DiscoveryTest, CacheLifetimeFromTheDocument) {
    // Only a positive whole number that fits in 32 signed bits is taken; other numbers give 3600.
    // 2147483647 is the largest such value, and one more falls back. The spelling counts as well:
    // 2.0 and 1e3 are whole in value but are not written as integers, so they fall back too.
    const std::pair<std::string, std::int32_t> cases[] = {
        {R"({"ttl":120})", 120},         {R"({})", 3600},
        {R"({"ttl":0})", 3600},          {R"({"ttl":-5})", 3600},
        {R"({"ttl":1.5})", 3600},        {R"({"ttl":2.0})", 3600},
        {R"({"ttl":1e3})", 3600},        {R"({"ttl":2147483647})", 2147483647},
        {R"({"ttl":2147483648})", 3600}, {R"({"ttl":99999999999999999999})", 3600},
    };
    for (const auto& [document, ttl] : cases) {
        EXPECT_EQ(ServerDiscoveryService::ParseTtl(document), ttl) << document;
    }
    EXPECT_THROW(ServerDiscoveryService::ParseTtl(R"({"ttl":"60"})"), InvalidDataError);

    // A "ttl" that is not a number leaves the cache unwritten; the list is still returned.
    Answer(Document(R"({"servers":["https://a.test/_game"],"ttl":"60"})"));
    WarningRecorder warnings;
    // The lifetime is needed only for saving. Its failure is therefore logged as a failed save and
    // does not take away the servers already found.
    EXPECT_EQ(Make()->DiscoverServers({}), std::vector<std::string>{"https://a.test/_game"});
    EXPECT_EQ(warnings.Containing("[ServerDiscovery] Failed to save cache: ").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(bed_.Folder() / ".cache" / "servers-tarnesk.json"));
}

TEST_F(DiscoveryTest, CacheOnlyForTheActiveProfileUntilItExpires) {
    // The error status rules out the document in every case, so the outcome depends on the cache
    // file alone.
    Answer(Document("", 503));
    struct Case {
        const char* Name;
        std::string ProfileId;
        std::chrono::seconds ExpiresIn;
        bool Used;
        const char* Log;
    };
    // The limit is inclusive: a cache whose expiry equals the current time is still used, and one
    // second past it is not. The third case is still within its lifetime, so only its profile id
    // can rule it out.
    const Case cases[] = {
        {"valid until this very moment", "tarnesk", 0s, true, "from disk cache"},
        {"expired a second ago", "tarnesk", -1s, false, "[ServerDiscovery] Disk cache expired"},
        {"another profile", "tarnesk-dev", 60s, false,
         "[ServerDiscovery] Ignoring cache for profile 'tarnesk-dev' while active profile is 'tarnesk'"},
    };
    for (const auto& c : cases) {
        WriteCache(c.ProfileId, clock_.UtcNow() + c.ExpiresIn);
        LogLines log;
        auto service = Make();
        if (c.Used) {
            EXPECT_EQ(service->DiscoverServers({}), std::vector<std::string>{"https://cached.test/_game"})
                << c.Name;
        } else {
            try {
                service->DiscoverServers({});
                ADD_FAILURE() << c.Name;
            } catch (const InvalidOperationError& failure) {
                // The user gets the same message whatever ruled the cache out. The reason is found
                // only in the log.
                EXPECT_STREQ(failure.what(), "Update servers unavailable. Check your internet connection.");
            }
            EXPECT_EQ(log.Containing("No game update servers available: API failed, cache empty").size(), 1u);
        }
        EXPECT_EQ(log.Containing(c.Log).size(), 1u) << c.Name;
        // An ignored cache is left in place.
        EXPECT_TRUE(std::filesystem::exists(bed_.Folder() / ".cache" / "servers-tarnesk.json"));
    }

    // An unreadable cache counts as none, without a log line of its own.
    std::ofstream(bed_.Folder() / ".cache" / "servers-tarnesk.json") << "{\"profileId\":";
    EXPECT_THROW(Make()->DiscoverServers({}), InvalidOperationError);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
