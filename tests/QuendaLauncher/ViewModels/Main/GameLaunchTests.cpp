// The launch of the game client from the main view, with the stand-in client started for real:
// the steps in their order, exactly the arguments and environment the client gets, directly and
// under a runner that starts the client as its own child, the waits on the test clock, and no
// password in any log line or report.

#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "tests/QuendaLauncher/ViewModels/Main/GameLaunchBed.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the lines hold each part in this order (each in a later line than the one before).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& parts) {
    // The position only moves forward. With lines a, b, c and parts b, a, the match of b leaves it
    // at 2, the search for a then runs to 3, the end, and the failure names a.
    std::size_t at = 0;
    for (const std::string& part : parts) {
        while (at < lines.size() && lines[at].find(part) == std::string::npos) {
            ++at;
        }
        if (at == lines.size()) {
            return ::testing::AssertionFailure() << "missing, or out of order: " << part;
        }
        // Steps past the matched line, so one line cannot satisfy two parts.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The parameter tells whether the client starts under a runner (true) or directly (false); tests
// that need no such choice use the plain fixture below.
class GameLaunchTest : public Testing::GameLaunchBed, public ::testing::WithParamInterface<bool> {};
class LaunchTest : public Testing::GameLaunchBed {};

// The runner is another copy of the stand-in, which starts the client as its own child.
TEST_P(GameLaunchTest, ASavedAccountLaunchRunsEveryStepAndTheClientGetsExactlyItsStart) {
    const bool underRunner = GetParam();
    // Declared outside the branch so that the variable stays set until the test ends, and is set
    // only for the runner case.
    std::optional<Testing::ScopedEnvironment> spawns;
    if (underRunner) {
        const fs::path runner = Testing::PlaceClientStandIn(temp / "run ner" / "runner");
        // The folder name holds a space, so the quotes keep the path one word and the switch a
        // separate argument. Services() passes this command to the starter, so it has to be set
        // before the view model is built.
        runnerCommand = "'" + runner.string() + "' --runner-switch";
        spawns.emplace("TARNESK_STANDIN_RUNNER_SPAWNS", "1");
    }
    // Puts a different code into the launcher's own environment, to show that the launch replaces
    // an inherited value instead of passing it on.
    const Testing::ScopedEnvironment inherited("TARNESK_REFERRAL_CODE", "inherited-code");
    settings->UpdateSettings([&](SettingsModel& model) {
        // The last part of the link becomes the referral code in lower case: "Friend-42" reaches
        // the client as "friend-42".
        model.discordInvitationUrl = configuration.WebsiteUrl() + "/invite/Friend-42";
        model.diagnosticsEnabled = true;
        model.diagnosticsGfxSync = true;
    });
    const SavedAccountEntry account = vault->Add("Main", "ann", Password, "2");
    const fs::path played = temp / "played";
    // The client reports its main loop and then waits for a file that the test writes later. That
    // keeps it alive while the hidden window and the running list are checked; without the wait it
    // could exit first.
    ClientActions("bootstrap\nstage main_loop_enter\nwait-file " + played.string() +
                  "\nevent exit reason=wWinMain_returning_normally\nexit 0");
    Model();
    Drain();

    Launch(account);
    // No step is given, so this loop leaves the test clock alone and the launch has to end through
    // the client's own reports, not through a timeout.
    ASSERT_TRUE(RunUntil([&] { return launched; })) << Model().StatusText().toStdString();
    EXPECT_EQ(Model().StatusText(), "Game launched");
    EXPECT_EQ(Model().State(), LauncherState::Idle);
    EXPECT_EQ(shell->WindowCalls, std::vector<std::string>{"hide"});
    EXPECT_TRUE(InOrder(log.Lines(), {
                                         "Launching game: mode=x32, exe=" + client.string(),
                                         "Launching with a saved account",
                                         "Diagnostics launch flags: tk_diag gfx_sync",
                                         "Game launch bootstrap prepared",
                                         "Game client processes before launch: byName=",
                                         "Starting game client: ",
                                         "Game PID: ",
                                         "Client reported its main loop; closing patcher",
                                         "Client started; hiding patcher until the game exits",
                                     }));
    // Also guards the index on the next line.
    ASSERT_EQ(Model().RunningClients().size(), 1u);
    EXPECT_EQ(Model().RunningClients()[0].Label, "Main");
    EXPECT_EQ(Model().ObservedGameCount(), 1);
    // The time of play is stored at launch, while the game is still running.
    EXPECT_TRUE(vault->GetAccounts()[0].LastPlayedUtc.has_value());

    const std::vector<Testing::StandInStart> starts = Testing::ReadStandInStarts(record);
    // One start is expected in both modes, and its arguments begin with the client's path, so
    // neither the runner's path nor its switch may reach the client.
    ASSERT_EQ(starts.size(), 1u);
    const Testing::StandInStart& seen = starts[0];
    EXPECT_EQ(fs::path(seen.Folder), game);
    EXPECT_EQ(seen.Arguments,
              (std::vector<std::string>{client.string(), "q7tarnesk4launch", "user:\"ann\"",
                                        "pwd:\"s3cret pass\"", "role:2", "tk_diag", "gfx_sync"}));
    EXPECT_TRUE(seen.Environment.at("TARNESK_BOOTSTRAP").starts_with("Tarnesk.Launch."));
    EXPECT_EQ(seen.Environment.at("TARNESK_REFERRAL_CODE"), "friend-42");
    EXPECT_EQ(seen.Environment.at("HOME"), std::getenv("HOME")) << "the rest is inherited";

    // The game ends normally while the window is hidden: the launcher closes after its last game.
    Testing::WriteText(played, "");
    // The step moves the clock by half a second each round, as the waits after the exit run on it.
    // Both conditions are needed: the watch's end and the second window call need not fall in the
    // same round.
    ASSERT_TRUE(RunUntil([&] { return WatchEnded() && shell->WindowCalls.size() == 2; }, 500ms));
    EXPECT_EQ(shell->WindowCalls, (std::vector<std::string>{"hide", "shutdown"}));
    EXPECT_EQ(log.Count(LogLevel::Info, "Game process exited (Normal): "), 1);
    EXPECT_EQ(log.Count(LogLevel::Info, "Game exited while the patcher was hidden; closing patcher"), 1);
    EXPECT_TRUE(reports->Reports().empty());

    // Neither the log, nor a report, nor the logged command holds the password.
    for (const std::string& line : log.Lines()) {
        // Looks for the part of the password before its space, so a quoted or escaped form would
        // be found too.
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
    // The masked form must appear once, which shows that the command was logged with its password
    // hidden, not left out.
    EXPECT_EQ(log.Containing("pwd:***").size(), 1u);
    for (const auto& report : reports->Reports()) {
        EXPECT_EQ(report.Message.find("s3cret"), std::string::npos);
        for (const auto& [key, value] : report.Context) {
            EXPECT_EQ(value.find("s3cret"), std::string::npos) << key;
        }
    }
}

// Runs the test twice, with false for the direct start and true for the runner.
INSTANTIATE_TEST_SUITE_P(DirectAndUnderARunner, GameLaunchTest, ::testing::Bool());

TEST_F(LaunchTest, AClientThatNeverTakesItsBootstrapIsWatchedWithTheWindowOpen) {
    // With no actions the client still starts and records its arguments, but never takes the
    // bootstrap.
    ClientActions("");
    Model();
    Drain();
    Launch(std::nullopt);
    // Only the test clock ends the wait for the delivery.
    ASSERT_TRUE(RunUntil([&] { return launched; }, 1s));
    EXPECT_EQ(Model().StatusText(), "Game started; waiting for client startup");
    EXPECT_EQ(log.Count(LogLevel::Warning,
                        "Game started, but the client bootstrap was not delivered; keeping patcher open"),
              1);
    // Neither "hide" nor "shutdown" may have been called: the window stays open although the
    // client is running and watched.
    EXPECT_TRUE(shell->WindowCalls.empty());
    ASSERT_EQ(Model().RunningClients().size(), 1u);
    EXPECT_EQ(Model().RunningClients()[0].Label, "Manual login");
    EXPECT_EQ(Model().ObservedGameCount(), 1);
    // Without an account the client gets the launch marker alone.
    const auto starts = Testing::ReadStandInStarts(record);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Arguments, (std::vector<std::string>{client.string(), "q7tarnesk4launch"}));
    // No invitation is set in this test, so the variable has to be absent, not merely empty.
    EXPECT_EQ(starts[0].Environment.count("TARNESK_REFERRAL_CODE"), 0u);
}

TEST_F(LaunchTest, AClientOfAnotherBuildIsCheckedInsteadOfStarted) {
    // The version is 40, the same as the release, so a comparison of version numbers alone would
    // let this client start. The build id b39 against b40 is what tells them apart.
    const GameManifest other = GameManifest::Create(40, 1, 1, GameClientContract::ExecutableName, "b39",
                                                    configuration.ActiveProfileId(), clock);
    Testing::WriteText(game / "game.manifest", P2PJsonContext::Serialize(other));
    Model();
    Drain();
    Launch(std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return launched; }));
    EXPECT_EQ(
        log.Count(LogLevel::Info,
                  "Game manifest differs from the server release v40 (b40): local v40 (b39), state=Valid, "),
        1);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Model().State(), LauncherState::Idle);
}

class MissingRunner : public Testing::GameLaunchBed {
protected:
    // Runs after the bed's constructor and before the test body, so the command is in place when
    // Services() reads it.
    MissingRunner() { runnerCommand = (temp / "no such runner").string(); }
};

TEST_F(MissingRunner, AProgramThatCannotBeStartedEndsInTheLaunchErrorAndStartsNoWatch) {
    Model();
    Drain();
    Launch(std::nullopt);
    // The launch does not finish while its error dialog is open. Waiting for the end first would
    // use up every round, so the dialog is awaited, checked and closed before that.
    ASSERT_TRUE(RunUntil([&] { return dialogs->OpenCount() == 1; }));
    EXPECT_EQ(dialogs->Dialogs.back().Request.Title, "Error");
    EXPECT_TRUE(dialogs->Dialogs.back().Request.Message.starts_with("Launch error: "))
        << dialogs->Dialogs.back().Request.Message;
    dialogs->Close();
    ASSERT_TRUE(RunUntil([&] { return launched; }));
    EXPECT_EQ(Model().State(), LauncherState::Idle);
    EXPECT_EQ(Model().ObservedGameCount(), 0);
    EXPECT_TRUE(Model().RunningClients().empty());
    EXPECT_EQ(log.Count(LogLevel::Error, "Failed to launch game"), 1);
}

// Answers at once with a fixed number and ignores the stop token, so the version check depends on
// neither a network nor the clock.
class FixedServerVersion final : public IGameVersionService {
public:
    explicit FixedServerVersion(std::int32_t version) : version_(version) {}
    std::int32_t GetServerVersion(std::stop_token) override { return version_; }

private:
    std::int32_t version_;
};

class BehindTheServer : public Testing::GameLaunchBed {
protected:
    MainViewModelServices Services() override {
        // Starts from the bed's services, which keeps the real vault, bootstrap and starter; only
        // the version source is replaced.
        MainViewModelServices services = GameLaunchBed::Services();
        services.GameVersions = std::make_shared<FixedServerVersion>(41);
        return services;
    }
};

// The installed build matches the release here, so the served version alone, 41 against the local
// 40, turns the launch into an update notice.
TEST_F(BehindTheServer, AClientBehindTheServedReleaseGoesToTheUpdateWithoutStarting) {
    Model();
    Drain();
    Launch(std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return launched; }));
    EXPECT_EQ(Model().StatusText(), "Update available: v40 \u2192 v41");
    EXPECT_EQ(Model().ServerVersion(), 41);
    EXPECT_EQ(Model().State(), LauncherState::Idle);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(
        log.Count(LogLevel::Info, "Pre-launch version check: server v41 > local v40, redirecting to update"),
        1);
}

TEST_F(LaunchTest, ALaunchWhileBusyChangesNothing) {
    // Launch() moves only the Checking state to Idle, so Verifying is still set when the request
    // arrives and the launch sees a busy launcher.
    Model().SetState(LauncherState::Verifying);
    // Taken before the request, so the comparison below shows that a refused launch leaves the
    // status line as it was.
    const QString status = Model().StatusText();
    Launch(std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return launched; }));
    EXPECT_EQ(log.Count(LogLevel::Warning, "LaunchGame ignored because launcher is busy: State=Verifying"),
              1);
    EXPECT_EQ(Model().StatusText(), status);
    EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace QuendaLauncher
