/*
 * Tests how the launcher finds the process that carries on when a game client starts itself again
 * and exits. Two tests feed made-up values to the decisions alone: Select, which picks from a list
 * of candidates, and ShouldSearch, which says whether to look at all. The third runs real
 * processes through the whole path: start under a launch context, clean exit, TryFind, admission
 * of the successor and its telemetry, then its end. In that test the order counts, because start
 * and exit times gathered on the way bound the search.
 */
#include "QuendaLauncher/Services/Launch/GameProcessHandoff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>

#include "QuendaLauncher/Platform/Processes.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::RunningChild;
using Testing::TempDirectory;

// Takes the start time from a process snapshot and converts it to wall-clock time, the form the
// search window uses. Call it before the process is waited for, since a collected process is no
// longer listed. If nothing is found, the test is marked failed but goes on with the epoch as the
// start.
std::chrono::system_clock::time_point StartOf(std::int32_t processId) {
    for (const auto& entry : Platform::SnapshotProcesses()) {
        if (entry.ProcessId == processId && entry.StartTime) {
            return Platform::ProcessStartTimeUtc(*entry.StartTime);
        }
    }
    ADD_FAILURE() << "no start time of process " << processId;
    return {};
}

TEST(GameProcessHandoff, SelectsTheOneChildOfTheSameProgramInTheWindow) {
    // Built from the epoch instead of the current time, so the ten-second window is the same on
    // every run.
    const auto start = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
    const auto end = start + 10s;
    const fs::path exe = "/games/tarnesk/ZorazedIviduz.exe";
    const GameHandoffCandidate child{200, 100, exe, end - 1s, false};
    // Changes a copy, so one case cannot leak into the next and each differs from the matching
    // child only in what it names.
    const auto with = [&](auto change) {
        GameHandoffCandidate changed = child;
        change(changed);
        return changed;
    };
    struct Case {
        const char* Name;
        std::vector<GameHandoffCandidate> Candidates;
        std::optional<std::int32_t> Chosen;
    };
    // The window includes its start, while 1 ms before it or 1 ms after its end is refused. Two
    // running children give no answer instead of a guess, but an exited one does not count as a
    // rival: with 200 running and 201 gone, 200 is chosen. Paths are compared whole and without
    // regard to letter case.
    const std::vector<Case> cases = {
        {"a child started a second before the exit", {child}, 200},
        {"started when the window starts and ends", {with([&](auto& c) { c.StartedAt = start; })}, 200},
        {"started after the exit was seen", {with([&](auto& c) { c.StartedAt = end + 1ms; })}, std::nullopt},
        {"started before the exited process",
         {with([&](auto& c) { c.StartedAt = start - 1ms; })},
         std::nullopt},
        {"two children", {child, with([](auto& c) { c.ProcessId = 201; })}, std::nullopt},
        {"a child of another process", {with([](auto& c) { c.ParentProcessId = 99; })}, std::nullopt},
        {"the exited process itself", {with([](auto& c) { c.ProcessId = 100; })}, std::nullopt},
        {"the same name in another folder",
         {with([](auto& c) { c.ExecutablePath = "/tmp/ZorazedIviduz.exe"; })},
         std::nullopt},
        {"the path in other letter case",
         {with([](auto& c) { c.ExecutablePath = "/GAMES/Tarnesk/zorazedividuz.EXE"; })},
         200},
        {"a child that has already exited", {with([](auto& c) { c.HasExited = true; })}, std::nullopt},
        {"an exited child beside a running one",
         {child, with([](auto& c) { c.ProcessId = 201, c.HasExited = true; })},
         200},
        {"nobody", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(GameProcessHandoff::Select(100, exe, start, end, c.Candidates), c.Chosen);
    }
    // The first 70 characters end inside the name of the third field, so the path and time that
    // follow are left unchecked.
    EXPECT_EQ(ToString(child).substr(0, 70),
              "GameHandoffCandidate { ProcessId = 200, ParentProcessId = 100, Executa");
}

TEST(GameProcessHandoff, SearchesOnlyAfterACleanExitAndAtMostFourTimes) {
    GameLaunchBootstrapContext quiet({Guid::New()}, IClock::System());
    GameLaunchBootstrapContext troubled({Guid::New()}, IClock::System());
    GameLaunchTelemetryLine crash;
    crash.Fields["event"] = "crash";
    crash.IsProblem = true;
    // Observing a problem line is all that sets this context apart from the quiet one, so the two
    // rows with exit code 0 and no handoffs yet differ only by it.
    troubled.Observe(crash);
    struct Case {
        int ExitCode;
        const GameLaunchBootstrapContext* Context;
        int Handoffs;
        bool Search;
    };
    // A null context counts as no trouble. The last argument is the number of handoffs already
    // made: after 3 a fourth search is allowed, after 4 none is.
    const Case cases[] = {
        {0, nullptr, 0, true}, {0, &quiet, 3, true},     {0, &quiet, 4, false},
        {1, &quiet, 0, false}, {0, &troubled, 0, false}, {-1, nullptr, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GameProcessHandoff::ShouldSearch(c.ExitCode, c.Context, c.Handoffs), c.Search)
            << c.ExitCode << " " << c.Handoffs << " " << (c.Context == &troubled);
    }
}

TEST(GameProcessHandoff, FollowsAClientThatStartsItselfAgain) {
    // Has to be in effect before the first client exits: the successor is then handed to this
    // process, which can collect its exit status at the end.
    Platform::AdoptOrphanedDescendants();
    const TempDirectory temp;
    const fs::path client = Testing::PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe");
    // A second program of the same name elsewhere, started by the same parent, is not taken.
    const fs::path other = Testing::PlaceClientStandIn(temp / "other" / "ZorazedIviduz.exe");

    TimerQueue timers(IClock::System());
    GameLaunchBootstrapService::Options options;
    GameLaunchBootstrapService service(IClock::System(), timers, std::move(options));
    GameLaunchRequest request;
    std::promise<std::string> heard;
    // For "session=abc" the field becomes "abc". Without an equals sign, npos + 1 wraps to 0 and
    // the whole line is taken.
    request.Parser = [](std::string_view line) {
        GameLaunchTelemetryLine parsed;
        parsed.RawLine = std::string(line);
        parsed.Fields["session"] = std::string(line.substr(line.find('=') + 1));
        return std::optional(parsed);
    };
    // A promise accepts one value, so a second telemetry line would make set_value throw.
    request.Callback = [&](const GameLaunchTelemetryLine& line) { heard.set_value(line.RawLine); };
    GameProcessStartInfo start;
    start.ExecutablePath = client;
    // Comes before the environment is read below, because this call adds the launch's variables to
    // start.
    const auto context = service.ApplyAsync(start, std::move(request));

    std::map<std::string, std::string> environment = Testing::VariablesSetBy(start.Environment);
    environment["TARNESK_STANDIN_ACTIONS"] = "bootstrap\nhandoff\nexit 0";
    environment["TARNESK_STANDIN_SUCCESSOR_ACTIONS"] = "telemetry session={launch}";
    RunningChild first(client, {}, environment);
    context->AdmitProcess(first.Pid());
    // Read while the first process is not yet waited for; afterwards the snapshot would not hold
    // it.
    const auto firstStart = StartOf(first.Pid());
    ASSERT_EQ(first.Wait().ExitCode, 0);
    // Taken after the wait, so the successor, started before the first process ended, lies inside
    // the window.
    const auto exitSeen = std::chrono::system_clock::now();

    auto successor = GameProcessHandoff::TryFind(first.Pid(), client, firstStart, exitSeen);
    ASSERT_TRUE(successor);
    EXPECT_NE(successor->ProcessId(), first.Pid());
    EXPECT_FALSE(successor->HasExited());
    EXPECT_FALSE(GameProcessHandoff::TryFind(first.Pid(), other, firstStart, exitSeen));
    // The same parent and program, but a window that opens at the exit: the successor started
    // earlier and is refused.
    EXPECT_FALSE(GameProcessHandoff::TryFind(first.Pid(), client, exitSeen, exitSeen + 1s));

    // The successor speaks on the launch's telemetry once it is admitted.
    context->AdmitProcess(successor->ProcessId());
    // The line may have arrived already; the promise keeps it until the future is taken.
    auto line = heard.get_future();
    ASSERT_EQ(line.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(line.get(), "session=" + context->LaunchId());

    EXPECT_FALSE(successor->ExitCode());
    // Its id with another start time is a later process that reused the id, never the successor.
    EXPECT_FALSE(Platform::ProcessHandle::Open(successor->ProcessId(), successor->StartTime() + 1));
    ::kill(successor->ProcessId(), SIGTERM);
    EXPECT_TRUE(successor->WaitForExit(std::chrono::steady_clock::now() + 15s, {}));
    // Once it has ended, its id leads nowhere; this process adopted it and learns how it ended.
    EXPECT_FALSE(Platform::ProcessHandle::Open(successor->ProcessId(), successor->StartTime()));
    // A death by signal is reported as 128 plus the signal number, here 128 + 15 = 143.
    EXPECT_EQ(successor->ExitCode(), 128 + SIGTERM);
    context->Dispose();
}

}  // namespace
}  // namespace QuendaLauncher
