#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/LocalPipe.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"
#include "QuendaLauncher/Services/Launch/TelemetryLineSplitter.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::LogRecorder;
using Testing::RunningChild;
using Testing::TempDirectory;

// The launcher's own parser of telemetry lines, the one a launch uses when its request names none.
std::optional<GameLaunchTelemetryLine> ParseLine(std::string_view text) {
    return GameLaunchTelemetryEvent::PipeParser(IClock::System())(text);
}

// What the telemetry callback received.
class Received {
public:
    // The callback holds a pointer to this object, so a Received must outlive the listening of the
    // context it was given to. A line with stage "boom" throws before it is stored, which shows
    // how the service copes with a broken handler.
    GameLaunchTelemetryCallback Callback() {
        return [this](const GameLaunchTelemetryLine& line) {
            if (line.Field("stage") == "boom") {
                throw std::runtime_error("handler broke");
            }
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
    }
    // Returns a copy made under the lock, because a line may be added from another thread while a
    // test looks at the result.
    std::vector<GameLaunchTelemetryLine> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool WaitForCount(std::size_t count) const {
        return Testing::WaitUntil([&] { return Lines().size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<GameLaunchTelemetryLine> lines_;
};

// The deliveries' time limits run on timers, which outlive every context of the service.
GameLaunchBootstrapService MakeService(IClock& clock, TimerQueue& timers) {
    // The running test program stands in for the launcher executable, so there is a real file to
    // hash.
    GameLaunchBootstrapService::Options options;
    options.InstallationId = [] { return std::string("inst-7"); };
    options.LauncherExecutable = Platform::CurrentExecutablePath();
    options.LauncherVersion = "3.1.4";
    return GameLaunchBootstrapService(clock, timers, std::move(options));
}

// On the system clock, with timers that last as long as the test program.
GameLaunchBootstrapService MakeService() {
    static TimerQueue timers(IClock::System());
    return MakeService(IClock::System(), timers);
}

GameLaunchRequest Request(Received* received = nullptr) {
    GameLaunchRequest request;
    request.LauncherChannel = "stable";
    request.GameChannel = "live";
    request.ServerId = "eu-1";
    // The blanks are deliberate: the release must come out as "v42" wherever it is reported.
    request.GameRelease = "  v42 ";
    if (received) {
        request.Callback = received->Callback();
    }
    return request;
}

std::map<std::string, std::string> EnvironmentOf(const GameProcessStartInfo& start) {
    return Testing::VariablesSetBy(start.Environment);
}

// Advances the clock in small steps until the condition holds (a wait on the clock that the
// test cannot see begin).
bool AdvanceUntil(ManualClock& clock, const std::function<bool()>& condition) {
    // The condition is tested before each step, so the clock stops moving as soon as it holds.
    // Steps of 100 ms use up little of the other limits that run on the same clock.
    return Testing::WaitUntil([&] {
        if (condition()) {
            return true;
        }
        clock.Advance(100ms);
        return false;
    });
}

TEST(GameLaunchBootstrapService, BuildsTheBootstrapTextInItsOrder) {
    GameLaunchBootstrapValues values;
    values.DeviceId = "dev-1";
    // One value fills two lines: launch_session_id and launch_id must be the same.
    values.LaunchId = "0123456789abcdef0123456789abcdef";
    values.TelemetryPipe = "Tarnesk.LaunchTelemetry.0123456789abcdef0123456789abcdef";
    values.LauncherChannel = "stable";
    values.GameChannel = "live";
    values.ServerId = "eu-1";
    values.InstallationId = "inst-7";
    values.GameRelease = "  v42 ";
    values.ExecutableSha256 = std::string(64, 'a');
    values.LauncherProcessId = "321";
    values.LauncherVersion = "3.1.4";
    EXPECT_EQ(GameLaunchBootstrapService::BuildBootstrap(values),
              "launcher_device_id=dev-1\n"
              "launch_session_id=0123456789abcdef0123456789abcdef\n"
              "launch_id=0123456789abcdef0123456789abcdef\n"
              "installation_id=inst-7\n"
              "game_release=v42\n"
              "exe_sha256=" +
                  std::string(64, 'a') +
                  "\n"
                  "telemetry_pipe=Tarnesk.LaunchTelemetry.0123456789abcdef0123456789abcdef\n"
                  "launcher_pid=321\n"
                  "launcher_version=3.1.4\n"
                  "server_id=eu-1\n"
                  "launcher_channel=stable\n"
                  "game_update_channel=live\n");

    // Missing values are handled in two ways. A blank device id or an unset server drops its line
    // altogether, so the text now begins with launch_session_id; an empty release or installation
    // id is written as "unknown".
    values.DeviceId = " ";
    values.GameRelease = "";
    values.InstallationId = "";
    values.ServerId.reset();
    const std::string sparse = GameLaunchBootstrapService::BuildBootstrap(values);
    EXPECT_TRUE(sparse.starts_with("launch_session_id=")) << sparse;
    EXPECT_NE(sparse.find("\ngame_release=unknown\n"), std::string::npos) << sparse;
    EXPECT_NE(sparse.find("\ninstallation_id=unknown\n"), std::string::npos) << sparse;
    EXPECT_EQ(sparse.find("server_id"), std::string::npos) << sparse;
}

TEST(GameLaunchBootstrapService, RefusesValuesThatCouldAddKeys) {
    struct Case {
        const char* Name;
        void (*Set)(GameLaunchRequest&);
    };
    // The bootstrap holds one key=value to a line, so a server of "eu-1\ninstallation_id=forged"
    // would add a second installation_id. Other control characters are refused too. Blanks around
    // a release are trimmed, but a tab inside it is an error.
    const Case cases[] = {
        {"line feed in the server",
         [](GameLaunchRequest& r) { r.ServerId = "eu-1\ninstallation_id=forged"; }},
        {"carriage return in a channel", [](GameLaunchRequest& r) { r.LauncherChannel = "stable\rx=y"; }},
        {"tab inside the release", [](GameLaunchRequest& r) { r.GameRelease = "v4\t2"; }},
        {"delete in the game channel", [](GameLaunchRequest& r) { r.GameChannel = "li\x7Fve"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        GameProcessStartInfo start;
        GameLaunchRequest request = Request();
        c.Set(request);
        EXPECT_THROW(MakeService().ApplyAsync(start, std::move(request)), ArgumentError);
        // Nothing was prepared for the start.
        EXPECT_TRUE(start.Environment.empty());
    }
}

TEST(GameLaunchBootstrapService, LeavesAShellStartAlone) {
    GameProcessStartInfo start;
    start.UseShellExecute = true;
    start.Environment = {{"PATH", "/bin"}};
    const Guid launchId = Guid::New();
    GameLaunchRequest request = Request();
    // The id is chosen here because no context comes back to ask for it. With it the test can work
    // out the pipe's name and see that no such pipe was made.
    request.LaunchId = launchId;
    EXPECT_EQ(MakeService().ApplyAsync(start, std::move(request)), nullptr);
    EXPECT_EQ(EnvironmentOf(start), (std::map<std::string, std::string>{{"PATH", "/bin"}}));
    EXPECT_FALSE(fs::exists(Platform::LocalPipePath(GameLaunchBootstrapService::LaunchPipeName(launchId))));
}

TEST(GameLaunchBootstrapService, GoesOnWithoutAReadableExecutable) {
    const TempDirectory temp;
    const LogRecorder log(LogLevel::Debug);
    GameProcessStartInfo start;
    start.ExecutablePath = temp / "missing.exe";
    // A leftover entry in lower case. Were it kept beside the new one, the client could find the
    // wrong pipe name.
    start.Environment = {{"tarnesk_bootstrap", "stale"}};
    const auto context = MakeService().ApplyAsync(start, Request());
    ASSERT_NE(context, nullptr);
    // A missing client file does not stop the launch; its hash just becomes "unknown". The
    // launcher's own hash is still measured, as the 64 hex digits of a SHA-256.
    EXPECT_EQ(context->ExecutableSha256(), "unknown");
    EXPECT_EQ(context->LauncherExecutableSha256().size(), 64u);
    EXPECT_EQ(log.Count(LogLevel::Debug, "Executable diagnostic hash unavailable: "), 1);
    // The stale entry is replaced, whatever its case.
    EXPECT_EQ(start.Environment.size(), 1u);
    EXPECT_EQ(start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"), "Tarnesk.Launch." + context->LaunchId());
    context->Dispose();
}

// A launch whose waits and time limits run on a clock that moves only when the test moves it.
struct LaunchOnManualClock {
    // The order of the members matters. The timers need the clock, and the context's initializer
    // calls ApplyAsync, which writes into start, so start must already exist. Destruction runs the
    // other way and releases the context first.
    ManualClock clock;
    TimerQueue timers{clock};
    GameProcessStartInfo start;
    std::shared_ptr<GameLaunchBootstrapContext> context =
        MakeService(clock, timers).ApplyAsync(start, Request());

    std::string LaunchPipe() const { return *start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"); }
};

TEST(GameLaunchBootstrapService, TheClientGetsItsBootstrapAndIsHeardUntilItIsUp) {
    const TempDirectory temp;
    const fs::path client = Testing::PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe");
    Received received;
    GameProcessStartInfo start;
    start.ExecutablePath = client;
    const auto context = MakeService().ApplyAsync(start, Request(&received));
    ASSERT_NE(context, nullptr);

    auto environment = EnvironmentOf(start);
    environment["TARNESK_STANDIN_BOOTSTRAP_OUT"] = (temp / "bootstrap.txt").string();
    // The second telemetry line names a ready stage but carries the id of another launch, so it
    // must neither arrive nor count as ready. The third uses capitals, which shows that stage
    // names are compared without regard to case.
    environment["TARNESK_STANDIN_ACTIONS"] =
        "bootstrap\n"
        "telemetry event=stage stage=loading session={launch} pid=1\n"
        "telemetry event=stage stage=main_loop_enter session=" +
        Guid::New().ToCompactString() +
        "\n"
        "telemetry event=stage stage=MAIN_LOOP_ENTER session={launch} launch_id={launch}\n"
        "exit 0";
    RunningChild child(client, {}, environment);
    // The child is already running here and may have connected before it is admitted, so a
    // connection that comes early must be kept waiting, not refused.
    context->AdmitProcess(child.Pid());

    ASSERT_EQ(context->BootstrapDelivery().wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(context->BootstrapDelivery().get());
    ASSERT_EQ(context->ClientReady().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(child.Wait().ExitCode, 0);

    const std::string bootstrap = Testing::ReadText(temp / "bootstrap.txt");
    EXPECT_NE(bootstrap.find("\nlaunch_id=" + context->LaunchId() + "\n"), std::string::npos) << bootstrap;
    // The hash in the bootstrap is compared with one measured directly from the client file.
    EXPECT_NE(
        bootstrap.find("\nexe_sha256=" + GameLaunchBootstrapService::MeasureExecutableHash(client) + "\n"),
        std::string::npos);
    EXPECT_NE(bootstrap.find("\nlauncher_pid=" + std::to_string(::getpid()) + "\n"), std::string::npos);

    // The line of another launch was dropped; the others arrived with the launch's identity.
    ASSERT_TRUE(received.WaitForCount(2));
    const auto lines = received.Lines();
    // Checked again for the exact size, since the wait above would also be content with more than
    // two lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Field("stage"), "loading");
    EXPECT_EQ(lines[0].Field("phase"), "startup");
    EXPECT_EQ(lines[0].Field("game_release"), "v42");
    EXPECT_EQ(lines[0].Field("launcher_installation_id"), "inst-7");
    // The phase changes with the ready stage itself: that line already says "runtime", while the
    // one before it says "startup".
    EXPECT_EQ(lines[1].Field("phase"), "runtime");
    EXPECT_EQ(context->LastEvent()->Field("stage"), "MAIN_LOOP_ENTER");
    EXPECT_FALSE(context->LastProblemEvent());
    // Ends the listening; the listener's future must then become ready, or its work would run on
    // past the test.
    context->Dispose();
    EXPECT_EQ(context->TelemetryListener().wait_for(15s), std::future_status::ready);
}

TEST(GameLaunchBootstrapService, ListensAcrossReconnectionsAndKeepsOnlyThisLaunch) {
    const LogRecorder log(LogLevel::Debug);
    Received received;
    GameProcessStartInfo start;
    const auto context = MakeService().ApplyAsync(start, Request(&received));
    // The test process writes the lines itself, so it is its own id that has to be admitted.
    context->AdmitProcess(::getpid());
    const std::string id = context->LaunchId();
    const std::string hyphenated = context->LaunchGuid().ToString();
    // Each line on a connection of its own: the listener takes the client back every time.
    const std::vector<std::string> lines = {
        "event=stage stage=a session=" + hyphenated,
        "event=stage stage=b launch_id=" + id,
        "event=crash session={" + hyphenated + "} launch_id=" + Guid::New().ToCompactString(),
        "event=stage stage=boom session=" + id,
        "event=Stage stage=main_loop_enter session=" + id,
        "event=crash code=7 session=(" + hyphenated + ") launch_id=" + id,
    };
    // Three of the six lines reach the handler. "b" is dropped because it has no session, and the
    // first crash because its launch_id is foreign although its session fits. "boom" makes the
    // handler throw, and the listener must go on after it. A session counts with or without
    // hyphens, braces or parentheses.
    for (const auto& line : lines) {
        Platform::WriteToLocalPipe(context->TelemetryPipeName(), line + "\r\n", 10s);
    }
    ASSERT_TRUE(received.WaitForCount(3));
    ASSERT_TRUE(Testing::WaitUntil(
        [&] { return context->LastEvent() && context->LastEvent()->Field("code") == "7"; }));
    // By now the last line has been handled, so the exact counts of lines and log entries below
    // are final.
    const auto got = received.Lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Field("stage"), "a");
    EXPECT_EQ(got[1].Field("event"), "Stage");
    EXPECT_EQ(got[2].Field("code"), "7");
    EXPECT_EQ(log.Count(LogLevel::Debug, "Ignoring telemetry with mismatched launch identity"), 2);
    EXPECT_EQ(log.Count(LogLevel::Debug, "Game launch telemetry callback failed: handler broke"), 1);
    // "Stage" is not the stage event: the client is not up.
    EXPECT_FALSE(context->IsClientReady());
    // The dropped crash was not taken as a problem either; only the crash of this launch, with
    // code 7, was.
    EXPECT_EQ(context->LastProblemEvent()->Field("code"), "7");
    context->StopTelemetry();
    EXPECT_EQ(context->TelemetryListener().wait_for(15s), std::future_status::ready);
}

TEST(GameLaunchBootstrapService, DropsAnOverlongLineAndReadsOn) {
    const LogRecorder log;
    Received received;
    GameProcessStartInfo start;
    const auto context = MakeService().ApplyAsync(start, Request(&received));
    context->AdmitProcess(::getpid());
    // Longer than the cap by itself, so the line it is added to is too long whatever the length of
    // the rest. The line after the next line feed must still be read.
    const std::string flood(TelemetryLineSplitter::DefaultMaxLineBytes + 10, 'x');
    Platform::WriteToLocalPipe(context->TelemetryPipeName(),
                               "event=stage stage=a session=" + context->LaunchId() + flood +
                                   "\nevent=stage stage=b session=" + context->LaunchId() + "\n",
                               10s);
    ASSERT_TRUE(received.WaitForCount(1));
    ASSERT_TRUE(
        Testing::WaitUntil([&] { return !log.StartingWith("Dropping a game telemetry line").empty(); }));
    // Only "b" may arrive. The long line is dropped whole, not cut to the cap and parsed, so "a"
    // must not show up.
    EXPECT_EQ(received.Lines().size(), 1u);
    EXPECT_EQ(received.Lines()[0].Field("stage"), "b");
    context->Dispose();
}

TEST(GameLaunchBootstrapService, RefusesProcessesThatAreNotTheClient) {
    const LogRecorder log;
    LaunchOnManualClock launch;
    ManualClock& clock = launch.clock;
    const GameProcessStartInfo& start = launch.start;
    const auto& context = launch.context;

    // This process was never admitted: it neither gets the bootstrap nor is heard.
    std::promise<void> connected;
    // Runs on a thread of its own because the read blocks until the service closes the connection,
    // and that needs the clock which this thread moves.
    auto stranger = std::async(std::launch::async, [&] {
        auto connection =
            Platform::ConnectToLocalPipe(*start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"), 10s);
        connected.set_value();
        char buffer[4096];
        return connection.Read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 15s, {});
    });
    // The line carries the right launch id, yet it must be ignored: the identity in the text does
    // not replace the admission of the process.
    Platform::WriteToLocalPipe(context->TelemetryPipeName(),
                               "event=stage stage=main_loop_enter session=" + context->LaunchId() + "\n",
                               10s);
    // The clock may move only once the stranger is connected; otherwise the steps could use up the
    // pipe's time before there is anyone to refuse.
    connected.get_future().wait();
    ASSERT_TRUE(AdvanceUntil(clock, [&] {
        return stranger.wait_for(0s) == std::future_status::ready &&
               !log.StartingWith("Game launch telemetry refused process").empty();
    }));
    // Zero bytes mean that the connection was closed without any part of the bootstrap being sent.
    EXPECT_EQ(stranger.get(), 0u);
    EXPECT_FALSE(context->LastEvent());

    // The started client still gets it within the time the launch pipe has left.
    const TempDirectory temp;
    // Uses the same launch and the same pipe, so a refused stranger must not have used up the one
    // delivery.
    const fs::path client = Testing::PlaceClientStandIn(temp / "ZorazedIviduz.exe");
    auto environment = EnvironmentOf(start);
    environment["TARNESK_STANDIN_ACTIONS"] = "bootstrap\nexit 0";
    RunningChild child(client, {}, environment);
    context->AdmitProcess(child.Pid());
    EXPECT_EQ(child.Wait().ExitCode, 0);
    ASSERT_EQ(context->BootstrapDelivery().wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(context->BootstrapDelivery().get());
    context->Dispose();
}

TEST(GameLaunchBootstrapService, TheBootstrapIsDeliveredOnceReadWhileTheClientKeepsItsEndOpen) {
    // The clock never moves: delivery cannot come from the time limit.
    const LogRecorder log;
    // Admission comes before the connection here, so the service has no reason to hold back the
    // text.
    LaunchOnManualClock launch;
    const auto& context = launch.context;
    context->AdmitProcess(::getpid());
    auto connection = Platform::ConnectToLocalPipe(launch.LaunchPipe(), 10s);

    // Connected, nothing read yet: not delivered.
    EXPECT_EQ(context->BootstrapDelivery().wait_for(200ms), std::future_status::timeout);
    std::string text;
    char buffer[64];
    // The buffer is smaller than the text, so this takes several reads. The loop stops at the
    // bootstrap's last line and does not wait for the end of the stream, and the connection stays
    // open until the test ends.
    while (!text.ends_with("game_update_channel=live\n")) {
        const std::size_t got =
            connection.Read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 15s, {});
        ASSERT_GT(got, 0u) << text;
        text.append(buffer, got);
    }

    // Delivery must be reported although the client has not closed its end, so it depends on the
    // text having been read and not on a disconnect.
    ASSERT_EQ(context->BootstrapDelivery().wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(context->BootstrapDelivery().get());
    EXPECT_EQ(log.StartingWith("Game launch bootstrap delivered: ").size(), 1u);
    context->Dispose();
}

TEST(GameLaunchBootstrapService, TheLaunchPipeExpiresAfterThirtySeconds) {
    const LogRecorder log(LogLevel::Debug);
    LaunchOnManualClock launch;
    ManualClock& clock = launch.clock;
    const auto& context = launch.context;
    const std::string pipe = launch.LaunchPipe();
    // Something must be waiting on the clock before it is moved. If the limit were set only after
    // the first step, it would be counted from a later time and the sums below would be wrong.
    ASSERT_TRUE(Testing::WaitUntil([&] { return clock.Waiters() > 0; }));
    // Tries both sides of the limit: after 29 seconds the delivery is still open, and the one
    // second more that makes 30 ends it.
    clock.Advance(29s);
    EXPECT_EQ(context->BootstrapDelivery().wait_for(50ms), std::future_status::timeout);
    clock.Advance(1s);
    ASSERT_EQ(context->BootstrapDelivery().wait_for(15s), std::future_status::ready);
    // Expiry completes the future with false, so a caller that waits for the delivery is released
    // and can tell the outcome.
    EXPECT_FALSE(context->BootstrapDelivery().get());
    EXPECT_EQ(log.Count(LogLevel::Debug, "Game launch bootstrap expired: " + pipe), 1);
    // The pipe itself is gone as well, so a client that comes too late cannot connect.
    EXPECT_THROW(Platform::ConnectToLocalPipe(pipe, 100ms), TimeoutError);
    context->Dispose();
}

TEST(GameLaunchBootstrapContext, BuildsTheReportContext) {
    GameLaunchBootstrapContext::Identity identity;
    identity.LaunchId = Guid::New();
    identity.InstallationId = "inst-7";
    identity.GameRelease = "v42";
    identity.ExecutableSha256 = "client-digest";
    identity.LauncherExecutableSha256 = "launcher-digest";
    // Built straight from an identity, without the service, so only the merging of fields and the
    // ready state are at work.
    GameLaunchBootstrapContext context(identity, IClock::System());
    const std::string id = identity.LaunchId.ToCompactString();

    struct Case {
        const char* Line;
        std::map<std::string, std::string> Expected;
    };
    // A real value in the line wins, so v41 stays although the launch has v42. "none", "unknown"
    // and a blank give way to the launch's own value. launcher_launch_id is overwritten in any
    // case, so the "forged" one is lost. The second line shows that field names and stages match
    // whatever their case.
    const Case cases[] = {
        {"event=stage stage=loading game_release=v41 installation_id=none exe_sha256=unknown launch_id= "
         "launcher_launch_id=forged",
         {{"game_release", "v41"},
          {"installation_id", "inst-7"},
          {"exe_sha256", "client-digest"},
          {"launch_id", id},
          {"launcher_launch_id", id},
          {"launcher_exe_sha256", "launcher-digest"},
          {"launcher_observed_client_sha256", "client-digest"},
          {"phase", "startup"}}},
        {"event=stage stage=First_Frame_Ready GAME_RELEASE=unknown",
         {{"game_release", "v42"}, {"phase", "runtime"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        const auto event = ParseLine(c.Line);
        const TelemetryFields fields = context.BuildReportContext(&*event);
        // Only the listed keys are compared, so a case may name just the fields it is about.
        for (const auto& [key, value] : c.Expected) {
            ASSERT_TRUE(fields.contains(key)) << key;
            EXPECT_EQ(fields.at(key), value) << key;
        }
    }
    // Still "startup" although the event above had a ready stage: building a report does not
    // change the context. Only Observe does, as the next lines show.
    EXPECT_EQ(context.BuildReportContext(nullptr).at("phase"), "startup");
    context.Observe(*ParseLine("event=stage stage=create_threads"));
    EXPECT_TRUE(context.IsClientReady());
    EXPECT_EQ(context.BuildReportContext(nullptr).at("phase"), "runtime");
}

TEST(TelemetryLineSplitter, CutsLinesAtEveryLineEndAndDropsOverlongOnes) {
    struct Case {
        const char* Name;
        std::vector<std::string> Chunks;
        std::vector<std::string> Lines;
    };
    // The cap is 8 bytes without the line end: "12345678" passes, while "12345" and "6789" make 9
    // across two chunks and are dropped. "\r\n" ends one line, not two. A byte-order mark is
    // removed only at the very start, even when split between chunks; a later one stays part of
    // its line.
    const std::vector<Case> cases = {
        {"line ends of all kinds", {"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
        {"a line across chunks", {"ab", "c\n", "d"}, {"abc", "d"}},
        {"a byte-order mark at the start",
         {"\xEF\xBB",
          "\xBF"
          "a\n\xEF\xBB\xBF"},
         {"a", "\xEF\xBB\xBF"}},
        {"over the cap, then a good line", {"12345", "6789\nok\n"}, {"ok"}},
        {"exactly the cap", {"12345678\n"}, {"12345678"}},
        {"over the cap at the end", {"ok\n123456789"}, {"ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TelemetryLineSplitter splitter(8);
        std::vector<std::string> lines;
        // Copies each line into a string, so the results do not depend on how long the view stays
        // valid.
        const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
        for (const auto& chunk : c.Chunks) {
            splitter.Feed(chunk, onLine);
        }
        // Hands over a last line that has no line end, such as "d" in the first case. The cap
        // holds here too, so an overlong rest is dropped.
        splitter.Finish(onLine);
        EXPECT_EQ(lines, c.Lines);
    }
}

}  // namespace
}  // namespace QuendaLauncher
