#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Services/Launch/GameClientContract.h"
#include "QuendaLauncher/Services/Launch/GameClientStart.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Services/Launch/GameLaunchTelemetryEvent.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::TempDirectory;

// What one start of the stand-in recorded: its folder, arguments and environment.
class RecordingStarter final : public Platform::IProcessStarter {
public:
    // Starts nothing: it keeps a copy of the request and returns a fixed id, so a test can compare
    // what would have reached the process layer.
    std::int32_t Start(const Platform::ProcessStartInfo& info) override {
        Starts.push_back(info);
        return 4711;
    }
    std::vector<Platform::ProcessStartInfo> Starts;
};

TEST(GameClientRunner, SplitsTheRunnerCommandIntoWordsWithoutAShell) {
    struct Case {
        std::string Text;
        std::vector<std::string> Words;
    };
    // Quotes group text but do not end a word, so x"y z" gives the single word "xy z", and a pair
    // with nothing inside still gives an empty word. Blanks and tabs separate words, and a run of
    // them counts as one.
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"wine", {"wine"}},
        {"  gamemoderun   wine\t", {"gamemoderun", "wine"}},
        {"'/opt/my runner/run' --flag", {"/opt/my runner/run", "--flag"}},
        {"\"/opt/a b\"/wine64 x\"y z\"", {"/opt/a b/wine64", "xy z"}},
        // Nothing a shell would expand is expanded.
        {"$HOME/run ~/x *.exe a;b `c` $(d) \\e", {"$HOME/run", "~/x", "*.exe", "a;b", "`c`", "$(d)", "\\e"}},
        {"''", {""}},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(GameClientRunner::SplitWords(item.Text), item.Words) << item.Text;
    }
    // An unclosed quote and a line feed are errors, not something to split around.
    EXPECT_THROW(GameClientRunner::SplitWords("'wine"), ArgumentError);
    EXPECT_THROW(GameClientRunner::SplitWords("wine\nrm"), ArgumentError);
}

TEST(GameClientRunner, FindsABareProgramNameInThePathButNeverInTheCurrentFolder) {
    const TempDirectory temp;
    const fs::path runner = Testing::PlaceClientStandIn(temp / "bin" / "runner");
    Testing::WriteText(temp / "other" / "runner", "not executable");
    // The search meets three entries: a folder whose "runner" is not executable, an empty entry,
    // which a POSIX shell would take as the current folder, and the folder with the real program.
    // The first two must be passed over.
    const std::string path = (temp / "other").string() + "::" + (temp / "bin").string();
    // Only the first word is replaced by the full path; the runner's own switches stay as they
    // are.
    EXPECT_EQ(GameClientRunner::Resolve({"runner", "--x"}, path),
              (std::vector<std::string>{runner.string(), "--x"}));
    // A name that is not found comes back unchanged and without an error.
    EXPECT_EQ(GameClientRunner::Resolve({"missing"}, path), std::vector<std::string>{"missing"});
    // A word with a slash is already a path and is not looked up, even though PATH holds a program
    // of that name.
    EXPECT_EQ(GameClientRunner::Resolve({"./runner"}, path), std::vector<std::string>{"./runner"});
    // Relative and empty entries both depend on the current folder, so neither may turn the name
    // into a path.
    EXPECT_EQ(GameClientRunner::Resolve({"runner"}, "relative:" + std::string()),
              std::vector<std::string>{"runner"});
}

TEST(GameClientStart, TheRunnerComesFirstThenTheClientThenItsArguments) {
    GameProcessStartInfo start;
    start.ExecutablePath = "/games/t/ZorazedIviduz.exe";
    start.Arguments = {std::string(LaunchMarker), "user:\"ann\"", "pwd:\"a b\""};
    start.WorkingDirectory = "/games/t";
    start.RemoveEnvironmentVariable("TARNESK_REFERRAL_CODE");
    start.SetEnvironmentVariable("TARNESK_BOOTSTRAP", "Tarnesk.Launch.1");

    // With no runner words the client is the program itself. With them the first word becomes the
    // program, and the client's path moves into the arguments, after the runner's switches and
    // before the client's own. Folder and environment are the same both ways.
    const Platform::ProcessStartInfo direct = BuildClientProcessStart(start, {});
    EXPECT_EQ(direct.Program, start.ExecutablePath);
    EXPECT_EQ(direct.Arguments, start.Arguments);
    EXPECT_EQ(direct.WorkingDirectory, start.WorkingDirectory);
    EXPECT_EQ(direct.Environment, start.Environment);

    const Platform::ProcessStartInfo wrapped = BuildClientProcessStart(start, {"/usr/bin/wine", "--quiet"});
    EXPECT_EQ(wrapped.Program, "/usr/bin/wine");
    EXPECT_EQ(wrapped.Arguments,
              (std::vector<std::string>{"--quiet", "/games/t/ZorazedIviduz.exe", std::string(LaunchMarker),
                                        "user:\"ann\"", "pwd:\"a b\""}));
    EXPECT_EQ(wrapped.WorkingDirectory, start.WorkingDirectory);
    EXPECT_EQ(wrapped.Environment, start.Environment);

    // A shell start cannot be expressed as a process start, so it is refused with an error.
    start.UseShellExecute = true;
    EXPECT_THROW(BuildClientProcessStart(start, {}), ArgumentError);
}

TEST(GameClientStart, NoPasswordReachesTheLoggedCommand) {
    const std::string password = "s3cret pass'word";
    struct Case {
        const char* Name;
        std::vector<std::string> Arguments;
        std::string Secret;
        std::string Logged;
    };
    // A password may be an argument of its own or sit inside one joined text. Unquoted, it ends at
    // the next blank; quoted, it ends at the closing quote. So in pwd:"a pwd:b c" the inner pwd:
    // belongs to the secret, and role:1 after it stays readable.
    const Case cases[] = {
        {"login arguments", GameLoginArguments::Build(LaunchMarker, "ann", password, "2"), "s3cret",
         "/g/ZorazedIviduz.exe q7tarnesk4launch user:\"ann\" pwd:*** role:2"},
        {"legacy login arguments",
         {"game:cpw", "user:ann", "pwd:hunter2", std::string(LaunchMarker)},
         "hunter2",
         "/g/ZorazedIviduz.exe game:cpw user:ann pwd:*** q7tarnesk4launch"},
        {"a joined command text",
         {"game:cpw user:ann pwd:hunter2 q7tarnesk4launch tk_diag"},
         "hunter2",
         "/g/ZorazedIviduz.exe game:cpw user:ann pwd:*** q7tarnesk4launch tk_diag"},
        {"a quoted password in a joined text",
         {"q7tarnesk4launch user:\"ann\" pwd:\"a pwd:b c\" role:1"},
         "a pwd:b",
         "/g/ZorazedIviduz.exe q7tarnesk4launch user:\"ann\" pwd:*** role:1"},
    };
    for (const Case& item : cases) {
        // The starter is made afresh for each case, so Starts holds just this one request and can
        // be checked for an exact size.
        auto recording = std::make_shared<RecordingStarter>();
        GameClientStarter starter(recording, "", "");
        GameProcessStartInfo start;
        start.ExecutablePath = "/g/ZorazedIviduz.exe";
        start.Arguments = item.Arguments;
        // The whole log is compared, not searched, so an extra line that repeated the command
        // would fail the test as well.
        const Testing::LogRecorder log;
        EXPECT_EQ(starter.Start(start), 4711);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"Starting game client: " + item.Logged}) << item.Name;
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(line.find(item.Secret), std::string::npos) << item.Name;
        }
        // The client itself still gets its login exactly.
        ASSERT_EQ(recording->Starts.size(), 1u);
        EXPECT_EQ(recording->Starts[0].Arguments, item.Arguments) << item.Name;
    }
    // Even a marker with nothing after it gets the stars, so the log does not show that the
    // password was empty. "xpwd:" is left alone because the marker must begin a word. An unclosed
    // quote hides everything up to the end of the text.
    EXPECT_EQ(RedactPasswords("pwd:"), "pwd:***");
    EXPECT_EQ(RedactPasswords("xpwd:keep pwd:'un closed"), "xpwd:keep pwd:***");
}

// The real client path: the bootstrap, the client's reports, its diagnostics and its exit code,
// with the stand-in started by the process layer directly and under a runner (another copy of
// the stand-in, in a folder whose name has a blank, with a switch of its own) that either becomes
// the client's process or starts the client as a child of its own.
TEST(GameClientStart, TheStartedClientGetsItsBootstrapReportsAndEndsWithItsCode) {
    const TempDirectory temp;
    const fs::path game = temp / "game";
    const fs::path client = Testing::PlaceClientStandIn(game / GameClientContract::ExecutableName);
    const fs::path runner = Testing::PlaceClientStandIn(temp / "run ner" / "runner");
    // The test process carries a referral code of its own, which a child would inherit. The client
    // must see the code of its case, or none.
    const Testing::ScopedEnvironment inherited("TARNESK_REFERRAL_CODE", "from-the-launcher");

    struct Case {
        const char* Name;
        std::string RunnerCommand;
        std::optional<std::string> ReferralCode;
        std::vector<std::string> RunnerWords;
        bool RunnerStartsClient = false;
    };
    // The runner's path is put in single quotes because its folder name has a blank; without them
    // the command would split in the wrong place.
    const Case cases[] = {
        {"direct", "", std::nullopt, {}},
        {"runner",
         "'" + runner.string() + "' --runner-switch",
         "FRIEND42",
         {runner.string(), "--runner-switch"}},
        {"runner-starting-the-client",
         "'" + runner.string() + "' --runner-switch",
         std::nullopt,
         {runner.string(), "--runner-switch"},
         true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.Name);
        const fs::path record = temp / (std::string(item.Name) + ".record");
        const std::string report = "tk-crash_" + std::string(item.Name) + ".txt";
        // Declared before the service and the context, so the timers are destroyed after both.
        TimerQueue timers(IClock::System());
        GameLaunchBootstrapService bootstrap(IClock::System(), timers, {});
        GameLaunchRequest request;
        request.Parser = GameLaunchTelemetryEvent::PipeParser(IClock::System());

        GameProcessStartInfo start;
        start.ExecutablePath = client;
        start.WorkingDirectory = game;
        start.Arguments = GameLoginArguments::Build(LaunchMarker, "ann", "pass word", "3");
        // The variable is removed first and set again only if the case has a code, so the direct
        // case proves that the inherited value does not get through.
        start.RemoveEnvironmentVariable(GameClientContract::ReferralCodeVariable);
        if (item.ReferralCode) {
            start.SetEnvironmentVariable(GameClientContract::ReferralCodeVariable, *item.ReferralCode);
        }
        start.SetEnvironmentVariable("TARNESK_STANDIN_RECORD", record.string());
        if (item.RunnerStartsClient) {
            start.SetEnvironmentVariable("TARNESK_STANDIN_RUNNER_SPAWNS", "1");
        }
        start.SetEnvironmentVariable("TARNESK_STANDIN_ACTIONS",
                                     "bootstrap\n"
                                     "stage first_frame_ready\n"
                                     "event crash code=0xC0000005\n"
                                     "diagnostics " +
                                         report +
                                         " launch_id: {launch}\n"
                                         "exit 0xC0000005");
        // Must come before the start, because it puts TARNESK_BOOTSTRAP into the environment that
        // the process is given.
        const auto context = bootstrap.ApplyAsync(start, std::move(request));
        ASSERT_NE(context, nullptr);

        GameClientStarter starter(std::make_shared<Platform::ProcessStarter>(), item.RunnerCommand, "");
        const std::int32_t pid = starter.Start(start);
        ASSERT_GT(pid, 0);
        auto process = Platform::ProcessHandle::OpenChild(pid);
        ASSERT_TRUE(process);
        // With a runner that starts the client, this is the runner's id. The client, a child of
        // the admitted process, must still get its bootstrap and be heard.
        context->AdmitProcess(pid);

        ASSERT_EQ(context->BootstrapDelivery().wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(context->BootstrapDelivery().get());
        ASSERT_EQ(context->ClientReady().wait_for(60s), std::future_status::ready);
        // The crash event comes in apart from the ready signal, so the test polls for it before
        // looking at its fields.
        ASSERT_TRUE(Testing::WaitUntil([&] { return context->LastProblemEvent().has_value(); }));
        EXPECT_EQ(context->LastProblemEvent()->Fields.at("event"), "crash");
        ASSERT_TRUE(process->WaitForExit(std::chrono::steady_clock::now() + 60s, {}));

        // The file with the full code is named after the program that was started, so under a
        // runner it must be asked for by the runner's path. A POSIX exit status keeps only eight
        // bits, too few for 0xC0000005.
        const fs::path program = item.RunnerWords.empty() ? client : fs::path(item.RunnerWords.front());
        const std::optional<std::uint32_t> code = process->WindowsExitCode(program);
        EXPECT_EQ(code, 0xC0000005u);
        EXPECT_TRUE(code && GameClientContract::IsCrashStatus(*code));
        EXPECT_FALSE(fs::exists(Platform::ExitCodeFilePath(program, pid))) << "read once";
        EXPECT_EQ(Testing::ReadText(game / GameClientContract::DiagnosticsFolder / report),
                  "launch_id: " + context->LaunchId() + "\n");

        const std::vector<Testing::StandInStart> records = Testing::ReadStandInStarts(record);
        // Exactly one record also under a runner: either the runner turned into the client, or it
        // left the recording to its child.
        ASSERT_EQ(records.size(), 1u);
        const Testing::StandInStart& seen = records[0];
        // A runner that starts the client leaves the client's own command line to it.
        EXPECT_EQ(seen.ProcessId == std::to_string(pid), !item.RunnerStartsClient);
        EXPECT_EQ(fs::path(seen.Folder), game);
        // A runner that becomes the client shows its own words first, then the client's path and
        // arguments. A client started as a child shows only its own path and arguments.
        std::vector<std::string> expected =
            item.RunnerStartsClient ? std::vector<std::string>{} : item.RunnerWords;
        expected.push_back(client.string());
        expected.insert(expected.end(), start.Arguments.begin(), start.Arguments.end());
        EXPECT_EQ(seen.Arguments, expected);
        EXPECT_EQ(seen.Environment.at("TARNESK_BOOTSTRAP"),
                  *start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"));
        EXPECT_EQ(seen.Environment.count("TARNESK_REFERRAL_CODE")
                      ? std::optional(seen.Environment.at("TARNESK_REFERRAL_CODE"))
                      : std::nullopt,
                  item.ReferralCode);
        EXPECT_EQ(seen.Environment.at("HOME"), std::getenv("HOME")) << "the rest is inherited";
        context->Dispose();
    }
}

TEST(GameClientStart, ExitCodesOfTheClientReadAsItsThirtyTwoBitCodes) {
    const TempDirectory temp;
    const fs::path client = Testing::PlaceClientStandIn(temp / "game" / GameClientContract::ExecutableName);
    struct Case {
        std::string Exit;
        std::uint32_t Code;
        bool Crash;
    };
    // Codes are compared as unsigned 32-bit values, so -1073741510 reads as 0xC000013A. That is
    // the interrupted code, which is no crash although it lies above 0xC0000000. 0xBFFFFFFF is one
    // below that value and is no crash either.
    const Case cases[] = {
        {"0", 0, false},
        {"3", 3, false},
        {"0xC0000005", 0xC0000005u, true},
        {"-1073741510", GameClientContract::InterruptedExitCode, false},
        {"0xC0000409", 0xC0000409u, true},
        {"0xBFFFFFFF", 0xBFFFFFFFu, false},
    };
    Platform::ProcessStarter starter;
    for (const Case& item : cases) {
        Platform::ProcessStartInfo info{
            client, {}, temp.Path(), {{"TARNESK_STANDIN_ACTIONS", "exit " + item.Exit}}};
        const std::int32_t pid = starter.Start(info);
        auto process = Platform::ProcessHandle::OpenChild(pid);
        ASSERT_TRUE(process) << item.Exit;
        ASSERT_TRUE(process->WaitForExit(std::chrono::steady_clock::now() + 60s, {}));
        const std::optional<std::uint32_t> code = process->WindowsExitCode(client);
        ASSERT_TRUE(code) << item.Exit;
        EXPECT_EQ(*code, item.Code) << item.Exit;
        EXPECT_EQ(GameClientContract::IsCrashStatus(*code), item.Crash) << item.Exit;
    }

    // A file that an earlier process of the same id left, whose code is not how this one ended,
    // is not taken.
    Platform::ProcessStartInfo info{client, {}, temp.Path(), {{"TARNESK_STANDIN_ACTIONS", "exit 7"}}};
    const std::int32_t pid = starter.Start(info);
    // The file's name contains the process id, so it can be written only once the process has been
    // started. It claims 3221225477, which is 0xC0000005 with a low byte of 5, while the process
    // ends with 7.
    Testing::WriteText(Platform::ExitCodeFilePath(client, pid), "3221225477");
    auto process = Platform::ProcessHandle::OpenChild(pid);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->WaitForExit(std::chrono::steady_clock::now() + 60s, {}));
    EXPECT_EQ(process->WindowsExitCode(client), 7u);
}

}  // namespace
}  // namespace QuendaLauncher
