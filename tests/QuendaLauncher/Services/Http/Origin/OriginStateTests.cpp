/*
 * Exercises the choice between primary and mirror directly, without sending requests: a manual
 * clock moves the time and a temporary folder holds the state file. A snapshot from GetState
 * carries a generation number, which callers hand back when they report a failure through
 * SwitchToMirror or a success through RevertToPrimary, so that late reports about an older state
 * change nothing. Tests that begin with a saved choice write the file before they construct the
 * state. The later tests cover the mapping of URLs between the two domains, the parsing of a
 * domain with a port, and the default times.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

using namespace std::chrono_literals;

// Counted in ticks of 100 ns: 3600 s x 10,000,000.
constexpr std::int64_t TicksPerHour = 36'000'000'000;

class OriginStateTest : public ::testing::Test {
protected:
    OriginState::Settings Settings() { return TestOriginSettings(folder_.Path()); }
    std::filesystem::path StateFile() const { return folder_ / "Tarnesk" / "origin-state.txt"; }
    void WriteState(const std::string& content) { WriteText(StateFile(), content); }
    // Follows the manual clock, so the value changes only when a test advances it.
    std::int64_t Now() const { return UtcTicks(clock_.UtcNow()); }

    TempDirectory folder_;
    ManualClock clock_;
    // Built from clock_, which must stay declared above it because members are initialized in the
    // order of their declaration.
    TimerQueue timers_{clock_};
};

TEST_F(OriginStateTest, AStateFileOfTheLastHourStartsOnTheMirrorAndExpiresAfterTwoHours) {
    // One of the two hours on the mirror is already used up, so the 1 h advance below lands
    // exactly on the end of the period.
    WriteState("mirror\n" + std::to_string(Now() - TicksPerHour));
    OriginState state(clock_, timers_, Settings());
    OriginRecorder recorder(state);
    EXPECT_TRUE(state.IsMirrorActive());

    state.PublishRestoredSwitch();
    // The second call must add nothing: a restored choice is announced once.
    state.PublishRestoredSwitch();
    ASSERT_EQ(recorder.Switches(), (std::vector<OriginSwitch>{{"mirror", "state_file", 0}}));
    EXPECT_EQ(recorder.Switches()[0].ToString(),
              "OriginSwitch { To = mirror, Reason = state_file, WaitedMs = 0 }");

    const auto before = state.GetState();
    EXPECT_TRUE(before.MirrorActive);
    // The end of the period itself already counts as expired. IsMirrorActive only reads the flag,
    // while GetState applies the expiry and raises the generation by one.
    clock_.Advance(1h);
    EXPECT_TRUE(state.IsMirrorActive()) << "the expiry is applied by the next snapshot";
    const auto after = state.GetState();
    EXPECT_FALSE(after.MirrorActive);
    EXPECT_EQ(after.Generation, before.Generation + 1);

    // A request that began before the expiry reports nothing; the first one after it does.
    state.RevertToPrimary(before.Generation, clock_.SteadyNow());
    // The report above carried the generation from before the expiry, so the file must still be
    // there.
    EXPECT_TRUE(std::filesystem::exists(StateFile()));
    const auto start = clock_.SteadyNow();
    // The time between start and report is what appears below as waited_ms=1500.
    clock_.Advance(1500ms);
    state.RevertToPrimary(after.Generation, start);
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
    // Repeats the report with the current generation; the return to the primary has been
    // announced, so no third switch may follow.
    state.RevertToPrimary(after.Generation, start);
    EXPECT_EQ(recorder.Switches(),
              (std::vector<OriginSwitch>{{"mirror", "state_file", 0}, {"primary", "state_expired", 1500}}));
    EXPECT_EQ(recorder.Lines().back(), "origin_switch to=primary reason=state_expired waited_ms=1500");
}

TEST_F(OriginStateTest, AnOldStateFileIsRemovedByTheFirstRequestThatSucceedsOnThePrimary) {
    // Three hours is more than the two a choice lasts, so the process begins on the primary with
    // an outdated file still on disk.
    WriteState("mirror\n" + std::to_string(Now() - 3 * TicksPerHour));
    OriginState state(clock_, timers_, Settings());
    OriginRecorder recorder(state);
    EXPECT_FALSE(state.IsMirrorActive());
    state.PublishRestoredSwitch();
    EXPECT_TRUE(recorder.Switches().empty());
    // Nothing expired while this state existed, yet the leftover file makes the first success on
    // the primary announce the return and delete it.
    state.RevertToPrimary(state.GetState().Generation, clock_.SteadyNow());
    EXPECT_FALSE(std::filesystem::exists(StateFile()));
    ASSERT_EQ(recorder.Switches().size(), 1u);
    EXPECT_EQ(recorder.Switches()[0].To, "primary");
}

TEST_F(OriginStateTest, BadStateFilesAreIgnoredWithALogLineAndLeftAlone) {
    // A time that would be accepted, so the cases using it are refused for their other flaw alone.
    const std::string recent = std::to_string(Now() - TicksPerHour);
    // The padded case fills up to 129 bytes: 7 for "mirror" and its line break, then the digits,
    // then spaces. With an 18-digit time that makes 104 spaces. The last case gives its length of
    // 10 because it contains a zero byte, at which a plain C string would end.
    const std::string cases[] = {
        "mirror\n" + std::to_string(Now() + TicksPerHour),  // in the future
        "Mirror\n" + recent,
        "mirror\n" + recent + "\nextra",
        "mirror\n" + recent + std::string(129 - 7 - recent.size(), ' '),  // 129 bytes
        "mirror\nnot-a-number",
        "mirror\n99999999999999999999999",
        std::string("\xff\xfe\x00garbage", 10),
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        WriteState(content);
        // Created before the state, so that a warning given while the file is being read is caught
        // too.
        WarningRecorder warnings;
        OriginState state(clock_, timers_, Settings());
        OriginRecorder recorder(state);
        state.PublishRestoredSwitch();
        EXPECT_FALSE(state.IsMirrorActive());
        EXPECT_TRUE(recorder.Switches().empty());
        state.RevertToPrimary(state.GetState().Generation, clock_.SteadyNow());
        // A success on the primary deletes an outdated file, as the test above shows, but a file
        // that was refused stays as it was, byte for byte.
        EXPECT_EQ(ReadText(StateFile()), content);
        ASSERT_EQ(warnings.Lines().size(), 1u);
        EXPECT_TRUE(warnings.Lines()[0].starts_with("Origin state file ignored")) << warnings.Lines()[0];
    }
}

TEST_F(OriginStateTest, ManySimultaneousFailuresSwitchOnceAndTheNextProcessKeepsTheMirror) {
    {
        OriginState state(clock_, timers_, Settings());
        OriginRecorder recorder(state);
        // Taken once and shared, so the ten threads report a failure of the same generation. The
        // first report raises the number; the other nine then carry an old one and are ignored.
        const auto snapshot = state.GetState();
        std::latch go(10);
        std::vector<std::jthread> threads;
        for (int i = 0; i < 10; ++i) {
            threads.emplace_back([&] {
                go.arrive_and_wait();
                state.SwitchToMirror("connect", clock_.SteadyNow(), snapshot.Generation);
            });
        }
        // Joins the threads before the results are read.
        threads.clear();
        ASSERT_EQ(recorder.Switches(), (std::vector<OriginSwitch>{{"mirror", "connect", 0}}));
        // The manual clock has not moved, so the saved time must equal the present one exactly,
        // just as the waited time above is 0.
        EXPECT_EQ(ReadText(StateFile()), "mirror\n" + std::to_string(Now()));
        EXPECT_EQ(state.GetState().Generation, snapshot.Generation + 1);
        // Nothing but the state file is left in its folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(StateFile().parent_path()), {}), 1);
    }
    // The file stores the time of the switch, so loading it does not renew the period: 119 minutes
    // later the mirror still applies, and one minute more makes the full two hours, where it no
    // longer does.
    clock_.Advance(119min);
    OriginState next(clock_, timers_, Settings());
    EXPECT_TRUE(next.IsMirrorActive());
    clock_.Advance(1min);
    OriginState later(clock_, timers_, Settings());
    EXPECT_FALSE(later.IsMirrorActive());
}

TEST_F(OriginStateTest, AStateFileThatCannotBeWrittenLeavesTheSwitchForThisProcess) {
    // A plain file in the place of a parent folder makes creating the state folder fail without
    // depending on access rights.
    WriteText(folder_ / "blocked", "a file where the state folder should be");
    auto settings = Settings();
    settings.StateFile = folder_ / "blocked" / "Tarnesk" / "origin-state.txt";
    OriginState state(clock_, timers_, settings);
    OriginRecorder recorder(state);
    WarningRecorder warnings;
    // The switch must hold in memory and be announced even though saving it fails; the failure
    // shows up only as one warning.
    state.SwitchToMirror("tls", clock_.SteadyNow(), state.GetState().Generation);
    EXPECT_TRUE(state.IsMirrorActive());
    EXPECT_EQ(recorder.Switches(), (std::vector<OriginSwitch>{{"mirror", "tls", 0}}));
    ASSERT_EQ(warnings.Lines().size(), 1u);
    EXPECT_TRUE(warnings.Lines()[0].starts_with("Origin state file could not be written"));
}

TEST_F(OriginStateTest, SubscribersRunWithoutTheOriginLockHeld) {
    OriginState state(clock_, timers_, Settings());
    std::vector<bool> seenFromOtherThread;
    state.OriginSwitched.Connect([&](const OriginSwitch&) {
        // What a subscriber's own request does: take a snapshot, here from another thread
        // that the subscriber waits for. Under the origin lock this would never finish.
        auto snapshot = std::async(std::launch::async, [&] { return state.GetState().MirrorActive; });
        ASSERT_EQ(snapshot.wait_for(10s), std::future_status::ready)
            << "the subscriber ran under the origin lock";
        seenFromOtherThread.push_back(snapshot.get());
    });
    // The log callback calls back into the state as well, so the test covers log lines in addition
    // to the signal.
    state.SetRequestLog([&](const std::string&) { state.IsMirrorActive(); });
    state.SwitchToMirror("dns", clock_.SteadyNow(), state.GetState().Generation);
    // The snapshot taken inside the subscriber already shows the mirror: the switch is in force
    // before it is announced.
    EXPECT_EQ(seenFromOtherThread, std::vector<bool>{true});
}

TEST_F(OriginStateTest, MapsUrlsBetweenTheTwoOriginsOnly) {
    OriginState state(clock_, timers_, Settings());
    // While the primary is active, its URLs come back unchanged; the same path is rewritten only
    // after the switch below.
    EXPECT_EQ(state.RewriteUri(PrimaryUrl("/_game/version.txt")), PrimaryUrl("/_game/version.txt"));
    state.SwitchToMirror("dns", clock_.SteadyNow(), state.GetState().Generation);
    // Only https URLs on the default port are mapped, for the bare domain and its download host,
    // compared without regard to case. Path, query and fragment are kept. Another scheme, port or
    // subdomain, or a user name, leaves the text as it was, and xtarnesk.test guards against
    // comparing just the end of the host.
    const std::pair<std::string, std::string> cases[] = {
        {"https://download.tarnesk.test/_game/version.txt?a=1#top",
         "https://download.tarnesk-mirror.test/_game/version.txt?a=1#top"},
        {"https://tarnesk.test/launcher/", "https://tarnesk-mirror.test/launcher/"},
        {"https://DOWNLOAD.Tarnesk.Test/x", "https://download.tarnesk-mirror.test/x"},
        {"https://download.tarnesk-mirror.test/x", "https://download.tarnesk-mirror.test/x"},
        {"http://download.tarnesk.test/x", "http://download.tarnesk.test/x"},
        {"https://download.tarnesk.test:8443/x", "https://download.tarnesk.test:8443/x"},
        {"https://user@download.tarnesk.test/x", "https://user@download.tarnesk.test/x"},
        {"https://cdn.tarnesk.test/x", "https://cdn.tarnesk.test/x"},
        {"https://xtarnesk.test/x", "https://xtarnesk.test/x"},
        {"not a url", "not a url"},
    };
    for (const auto& [from, to] : cases) {
        EXPECT_EQ(state.RewriteUri(from), to) << from;
    }
    // The way back to the primary works while the mirror is active, and gives no value for a host
    // that belongs to neither origin.
    const auto mirror = Uri::Parse("https://download.tarnesk-mirror.test/a?b");
    EXPECT_EQ(state.MapToPrimary(*mirror)->ToString(), "https://download.tarnesk.test/a?b");
    EXPECT_FALSE(state.MapToPrimary(*Uri::Parse("https://xtarnesk.test/a")).has_value());
}

TEST_F(OriginStateTest, DomainsThatNameAPortMapUrlsOnThosePortsOnly) {
    struct Case {
        const char* Primary;
        const char* Mirror;
        std::vector<std::pair<std::string, std::string>> Rewrites;
    };
    // In the second pair the mirror names no port and so stands on 443, which the rewritten URL
    // leaves out. In the third the two origins share a host name and differ by port alone, so
    // download.localhost:9443 is already the mirror and stays as it is.
    const Case cases[] = {
        {"tarnesk.test:8443",
         "tarnesk-mirror.test:9443",
         {
             {"https://download.tarnesk.test:8443/x?a=1", "https://download.tarnesk-mirror.test:9443/x?a=1"},
             {"https://Tarnesk.Test:8443/launcher/", "https://tarnesk-mirror.test:9443/launcher/"},
             {"https://download.tarnesk-mirror.test:9443/x", "https://download.tarnesk-mirror.test:9443/x"},
             // Either host on a port that is not its own is no origin.
             {"https://download.tarnesk.test/x", "https://download.tarnesk.test/x"},
             {"https://download.tarnesk.test:9443/x", "https://download.tarnesk.test:9443/x"},
             {"https://download.tarnesk-mirror.test:8443/x", "https://download.tarnesk-mirror.test:8443/x"},
             {"http://download.tarnesk.test:8443/x", "http://download.tarnesk.test:8443/x"},
         }},
        {"tarnesk.test:8443",
         "tarnesk-mirror.test",
         {
             {"https://download.tarnesk.test:8443/x", "https://download.tarnesk-mirror.test/x"},
             {"https://tarnesk-mirror.test:443/x", "https://tarnesk-mirror.test/x"},
         }},
        {"localhost:8443",
         "localhost:9443",
         {
             {"https://localhost:8443/x", "https://localhost:9443/x"},
             {"https://download.localhost:9443/x", "https://download.localhost:9443/x"},
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.Primary) + " / " + test.Mirror);
        auto settings = Settings();
        settings.Domains = {test.Primary, test.Mirror};
        OriginState state(clock_, timers_, settings);
        state.SwitchToMirror("dns", clock_.SteadyNow(), state.GetState().Generation);
        for (const auto& [from, to] : test.Rewrites) {
            EXPECT_EQ(state.RewriteUri(from), to) << from;
        }
    }

    // The other direction: a mirror URL without a port gains the primary's 8443.
    auto settings = Settings();
    settings.Domains = {"tarnesk.test:8443", "tarnesk-mirror.test"};
    OriginState state(clock_, timers_, settings);
    EXPECT_EQ(state.MapToPrimary(*Uri::Parse("https://download.tarnesk-mirror.test/a?b"))->ToString(),
              "https://download.tarnesk.test:8443/a?b");
}

TEST(OriginAuthorityTest, ADomainSettingMayEndInAnHttpsPort) {
    // A port counts only as a whole number from 1 to 65535. Otherwise nothing is split off:
    // "tarnesk.test:65536" stays the host in full, with port 443. Host names are turned to lower
    // case.
    const std::pair<const char*, OriginAuthority> cases[] = {
        {"tarnesk.test", {"tarnesk.test", 443}},
        {"Tarnesk.Test:8443", {"tarnesk.test", 8443}},
        {"tarnesk.test:65535", {"tarnesk.test", 65535}},
        {"tarnesk.test:0", {"tarnesk.test:0", 443}},
        {"tarnesk.test:65536", {"tarnesk.test:65536", 443}},
        {"tarnesk.test:84x", {"tarnesk.test:84x", 443}},
        {"tarnesk.test:", {"tarnesk.test:", 443}},
    };
    for (const auto& [domain, expected] : cases) {
        const auto authority = OriginAuthority::Parse(domain);
        EXPECT_EQ(authority.Host, expected.Host) << domain;
        EXPECT_EQ(authority.Port, expected.Port) << domain;
    }
}

TEST(OriginDefaultsTest, TheServiceTimesApplyUnlessATestShortensThem) {
    const OriginTimeouts defaults;
    EXPECT_EQ(defaults.Silence, TarneskOrigin::SilenceTimeout);
    EXPECT_EQ(defaults.Connect, TarneskOrigin::ConnectTimeout);
    EXPECT_EQ(defaults.AfterSwitch, TarneskOrigin::AfterSwitchTimeout);
    EXPECT_EQ(defaults.MirrorDuration, TarneskOrigin::MirrorDuration);
    // Two hours are 7,200 s or 7,200,000,000,000 ns; divided by 100 that gives the duration in
    // ticks.
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::nanoseconds>(TarneskOrigin::MirrorDuration).count() / 100,
        72'000'000'000);

    TempDirectory folder;
    TimerQueue timers(IClock::System());
    OriginState state(IClock::System(), timers, TestOriginSettings(folder.Path()));
    auto curl = std::make_shared<CurlHttpHandler>();
    // The returned handler is not needed. Creating it sets the connect time-out on the curl
    // handler passed in, which the test still holds and can inspect.
    CreateOriginHandler(state, curl);
    EXPECT_EQ(curl->Options().ConnectTimeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
