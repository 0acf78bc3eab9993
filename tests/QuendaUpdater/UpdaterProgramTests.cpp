/*
 * Drives RunUpdater from its arguments to its exit code inside the test process, and judges it by
 * the failure boxes, the log text and the files it leaves. RunWithRecorder is the way in: it runs
 * the updater on a second thread under a manual clock and keeps each message meant for the user. A
 * test first lays out files in a temporary directory and redirects the known folders, then runs,
 * and may read the log through the path that ends the box. The last test calls BuildFailureMessage
 * directly instead.
 */
#include "QuendaUpdater/UpdaterProgram.h"

#include <gtest/gtest.h>

#include <future>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "QuendaUpdater/ProcessExitWait.h"
#include "fixtures/ClockDriving.h"
#include "fixtures/LauncherTrees.h"
#include "fixtures/TempDirectory.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using QuendaLauncher::Testing::ReadText;
using QuendaLauncher::Testing::TempDirectory;
using QuendaLauncher::Testing::WriteText;

// Must stay above RetryHint, which is built from it at start-up: constants in one source file are
// initialised in the order they are defined.
const std::string Site = "https://site.test/";
const std::string RetryHint =
    "Reopen the launcher and retry. If the problem continues, reinstall the launcher from " + Site + ".";
// The general reason, expected for a missing file and for EIO; EBUSY and ENOSPC have texts of
// their own.
const std::string IoReason =
    "A launcher file could not be read or replaced. Check folder access and whether another program is using "
    "the files.";

struct RunOutcome {
    // Starts at -1, which differs from the 0 and 1 the tests expect, so a code that was never set
    // cannot pass.
    int ExitCode = -1;
    std::vector<std::string> Boxes;
};

RunOutcome RunWithRecorder(const std::vector<std::string>& arguments) {
    QuendaLauncher::ManualClock clock;
    RunOutcome outcome;
    UpdaterSettings settings;
    settings.Clock = &clock;
    settings.SiteAddress = Site;
    settings.ShowFailure = [&](const std::string& message) { outcome.Boxes.push_back(message); };
    // The run needs its own thread because this one has to move the clock on, 100 ms a step. The
    // clock, settings and outcome are declared before the future, so they outlive it: a future
    // from std::async waits for its task when destroyed, even if an exception leaves this
    // function.
    auto call = std::async(std::launch::async, [&] { return RunUpdater(arguments, settings); });
    outcome.ExitCode = QuendaLauncher::Testing::AdvanceUntilDone(clock, call, std::chrono::milliseconds(100));
    return outcome;
}

TEST(UpdaterProgramTests, UpdateModeFailuresShowOneBoxAndChangeNothing) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp / "home");
    const fs::path source = temp / ".update" / "tarnesk.exe";
    const fs::path target = temp / "install" / "tarnesk.exe";
    WriteText(source, "new");
    WriteText(target, "old");
    const std::string s = source.string();
    const std::string t = target.string();
    std::string upperTarget = t;
    for (auto& c : upperTarget) {
        // The cast to unsigned char matters for path bytes above 0x7F: std::toupper is undefined
        // for negative values other than EOF.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }

    struct Case {
        std::vector<std::string> Arguments;
        // Compared as the start of the text after the title, so the box may go on after it, as the
        // --pid reason without a full stop allows.
        std::string Reason;
        // Empty means that the box must have no "Affected path" paragraph.
        std::string Affected;
    };
    // A --target without a value counts as missing, so there is no path to show. The upper-case
    // copy of the target must be refused as the same path, which pins a comparison that ignores
    // letter case. When the source is missing, the affected path is still the target.
    const std::vector<Case> cases = {
        {{"--source", s, "--target"}, "The updater needs both a source and a target launcher path.", ""},
        {{"--pid", "12x", "--source", s, "--target", t},
         "The --pid value is not a 32-bit decimal integer",
         t},
        {{"--source", upperTarget, "--target", t},
         "The downloaded launcher and installed launcher must have different paths.",
         t},
        {{"--source", (temp / "none.exe").string(), "--target", t}, IoReason, t},
        {{"--source", s, "--target", (temp / "gone" / "tarnesk.exe").string()},
         IoReason,
         (temp / "gone" / "tarnesk.exe").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Arguments));
        const auto outcome = RunWithRecorder(c.Arguments);
        EXPECT_EQ(outcome.ExitCode, 1);
        // Stops the whole test when no box was recorded, since Boxes[0] is read next.
        ASSERT_EQ(outcome.Boxes.size(), 1u);
        const std::string& box = outcome.Boxes[0];
        EXPECT_TRUE(box.starts_with("Tarnesk could not finish updating the launcher.\n\n" + c.Reason)) << box;
        // Compares two booleans, so a paragraph that should be absent fails just like one that is
        // missing.
        EXPECT_EQ(box.find("Affected path: ") != std::string::npos, !c.Affected.empty()) << box;
        EXPECT_NE(box.find(c.Affected.empty() ? "\n\n" + RetryHint
                                              : "\n\nAffected path: " + c.Affected + "\n\n" + RetryHint),
                  std::string::npos)
            << box;
        EXPECT_NE(box.find("\n\nDiagnostic log: "), std::string::npos) << box;
        // The cases share these two files, so each must leave them untouched for the next one to
        // start from the same state.
        EXPECT_EQ(ReadText(source), "new");
        EXPECT_EQ(ReadText(target), "old");
    }
}

TEST(UpdaterProgramTests, TheLogTellsTheStepsAndTheFatalFailure) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp / "home");
    WriteText(temp / "stage" / "tarnesk.exe", "new");
    WriteText(temp / "install" / "tarnesk.exe", "old");

    // 2147483647 is the largest signed 32-bit number: it passes the --pid check, and the log is
    // expected to report that process as already gone.
    const auto outcome =
        RunWithRecorder({"--source", (temp / "stage" / "tarnesk.exe").string(), "--target",
                         (temp / "install" / "tarnesk.exe").string(), "--pid", "2147483647"});

    ASSERT_EQ(outcome.Boxes.size(), 1u);
    const std::string marker = "Diagnostic log: ";
    // The path runs to the end of the box, so everything after the last marker is taken; the
    // marker itself is 16 characters long.
    const std::string logPath = outcome.Boxes[0].substr(outcome.Boxes[0].rfind(marker) + marker.size());
    const std::string log = ReadText(logPath);
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // element type. The "\r\n" pins where a log line ends; the FATAL entry has none, as details
    // may follow the exception's name.
    for (const std::string& line :
         {"Started. pid=2147483647, source=" + (temp / "stage" / "tarnesk.exe").string() +
              ", target=" + (temp / "install" / "tarnesk.exe").string() + "\r\n",
          std::string("Launcher (PID 2147483647) already exited\r\n"),
          "Updating files from " + (temp / "stage").string() + " to " + (temp / "install").string() + "\r\n",
          // "new" is no program: the new launcher cannot start, nor can the restored "old".
          std::string("FATAL: QuendaUpdater::LauncherBlockedException")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(UpdaterProgramTests, WithoutAnyLogFolderTheBoxSaysTheLogWasNotSaved) {
    TempDirectory temp;
    // A file stands where the known folders should be rooted, so no log folder can be created
    // beneath it.
    WriteText(temp / "not-a-folder", "");
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp / "not-a-folder");
    testing::internal::CaptureStderr();
    // Leaving out --target makes the run fail early, which is what brings up a box to inspect.
    const auto outcome = RunWithRecorder({"--source", "a.exe"});
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcome.Boxes.size(), 1u);
    EXPECT_TRUE(outcome.Boxes[0].ends_with("\n\nThe diagnostic log could not be saved.")) << outcome.Boxes[0];
}

TEST(UpdaterProgramTests, RemovalModeWinsOverTheUpdateOptionsAndShowsNoBox) {
    TempDirectory temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot root(temp / "home");
    // The ".installed" file is what separates the two runs: the stage folder lacks it and its
    // removal is refused with exit code 1, while the install folder has it and is deleted with
    // exit code 0.
    WriteText(temp / "install" / ".installed", "");
    WriteText(temp / "install" / "tarnesk.exe", "old");
    WriteText(temp / "stage" / "tarnesk.exe", "new");
    const std::vector<std::string> update = {"--source", (temp / "stage" / "tarnesk.exe").string(),
                                             "--target", (temp / "install" / "tarnesk.exe").string()};

    auto unmarked = update;
    unmarked.insert(unmarked.end(), {"--remove-folder", (temp / "stage").string()});
    const auto refused = RunWithRecorder(unmarked);
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_TRUE(refused.Boxes.empty());
    // Still "old" although full update options were given, so the refused removal did not fall
    // back to an update.
    EXPECT_EQ(ReadText(temp / "install" / "tarnesk.exe"), "old");

    auto marked = update;
    marked.insert(marked.end(), {"--remove-folder", (temp / "install").string()});
    const auto removed = RunWithRecorder(marked);
    EXPECT_EQ(removed.ExitCode, 0);
    EXPECT_TRUE(removed.Boxes.empty());
    EXPECT_FALSE(fs::exists(temp / "install"));
    EXPECT_EQ(ReadText(temp / "stage" / "tarnesk.exe"), "new");
}

// An installed launcher with an update staged in its ".update" folder, and a home of its own.
struct StagedUpdate {
    StagedUpdate() {
        QuendaLauncher::Testing::WriteOldLauncher(Install);
        QuendaLauncher::Testing::WriteStagedLauncher(Install / ".update");
        // Taken after both trees are written, so it is the exact state before a run, to be
        // compared with the state after a rollback.
        Old = QuendaLauncher::Testing::TreeOf(Install);
    }
    std::vector<std::string> Arguments() const {
        return {"--source", (Install / ".update" / "tarnesk.exe").string(), "--target",
                (Install / "tarnesk.exe").string()};
    }
    // Temp must stay the first member: Root and Install are initialised from it in declaration
    // order, and it is destroyed last, after Root.
    TempDirectory Temp;
    QuendaLauncher::Platform::ScopedKnownFolderRoot Root{Temp / "home"};
    fs::path Install = Temp / "install";
    std::map<std::string, std::string> Old;
};

// Works only for a run that showed a box naming a saved log. With no box, at(0) throws, so callers
// assert the box count first.
std::string LogOf(const RunOutcome& outcome) {
    const std::string marker = "Diagnostic log: ";
    const std::string& box = outcome.Boxes.at(0);
    return ReadText(box.substr(box.rfind(marker) + marker.size()));
}

TEST(UpdaterProgramTests, ARunReplacesTheFilesAndThenPutsTheOldTreeBackWhenTheNewLauncherCannotStart) {
    const StagedUpdate update;
    const fs::path& install = update.Install;

    const auto outcome = RunWithRecorder(update.Arguments());

    EXPECT_EQ(outcome.ExitCode, 1);
    ASSERT_EQ(outcome.Boxes.size(), 1u);
    EXPECT_NE(
        outcome.Boxes[0].find("\n\nThe previous launcher was restored. Reopen the launcher and retry; if it "
                              "cannot start, reinstall the launcher from " +
                              Site + ".\n\n"),
        std::string::npos)
        << outcome.Boxes[0];
    // The maps are compared whole, so an entry the update left behind fails just like a lost or
    // altered one.
    EXPECT_EQ(QuendaLauncher::Testing::TreeOf(install), update.Old);
    const std::string log = LogOf(outcome);
    // The copy and "Update complete" lines prove that the files really were replaced before the
    // rollback; without them an updater that did nothing would also leave the old tree.
    for (const std::string line :
         {"Copied core.dll\r\n", "Copied directory data/\r\n", "Update complete, launching...\r\n",
          "Rollback complete: restored previous launcher executable\r\n",
          // TarneskUpdater.exe, core.dll, added.dll, buildid.txt, large.pak, data/skin.cfg,
          // data/fonts/a.ttf
          "Rollback complete: restored 7 supporting file(s)\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(UpdaterProgramTests, ARollbackThatFailsLeavesItsJournalAndTheNextStartPutsTheOldTreeBack) {
    const StagedUpdate update;
    const fs::path& install = update.Install;
    // Counts moves onto the installed executable across the run. The first makes it 1 and passes;
    // the second makes it 2 and gets EACCES, as do later ones. Other operations stop at the && and
    // are not counted.
    int movesToTarget = 0;
    RunOutcome outcome;
    {
        // The new executable moves in; every later move over it (the restore) is refused.
        QuendaLauncher::Platform::ScopedFileFault refuseRestore(
            [&](QuendaLauncher::Platform::FileOperation operation, const fs::path& path) {
                const bool toTarget = operation == QuendaLauncher::Platform::FileOperation::Move &&
                                      path == install / "tarnesk.exe";
                return toTarget && ++movesToTarget > 1 ? EACCES : 0;
            });
        // The outcome is declared outside this block so that it outlives the fault, which must be
        // gone before the recovery below moves the executable back.
        outcome = RunWithRecorder(update.Arguments());
    }
    EXPECT_EQ(outcome.ExitCode, 1);
    ASSERT_EQ(outcome.Boxes.size(), 1u);
    EXPECT_NE(
        outcome.Boxes[0].find("The previous launcher could not be restored completely. Its executable backup "
                              "may be at " +
                              (install / "tarnesk.exe.backup").string() + "."),
        std::string::npos)
        << outcome.Boxes[0];
    const std::string log = LogOf(outcome);
    // The restore is retried, so a lasting refusal must have reached at least a seventh attempt.
    EXPECT_NE(log.find("restore main exe backup: attempt 7 access denied"), std::string::npos) << log;
    EXPECT_NE(log.find("ROLLBACK FAILED: "), std::string::npos) << log;
    // Shows that the tree is still damaged here; otherwise the final comparison would prove
    // nothing about the recovery.
    EXPECT_NE(QuendaLauncher::Testing::TreeOf(install), update.Old);

    const auto recovery = QuendaLauncher::RecoverInterruptedReplacement(install, [](const std::string&) {});
    ASSERT_TRUE(recovery.has_value());
    EXPECT_FALSE(recovery->Committed);
    EXPECT_TRUE(recovery->ExecutableRestored);
    EXPECT_EQ(QuendaLauncher::Testing::TreeOf(install), update.Old);
}

TEST(UpdaterProgramTests, FailureReasonFollowsTheKindOfFailure) {
    using namespace QuendaLauncher;
    const auto io = [](int error) { return IoError("low level", nullptr, error); };
    // Exception pointers let one list hold unrelated failure classes and keep their real types, by
    // which the reason is chosen. The last case has an EIO cause, yet must give its own reason and
    // not IoReason.
    const std::vector<std::pair<std::exception_ptr, std::string>> cases = {
        {std::make_exception_ptr(AccessDeniedError("denied")),
         "Windows denied access to a launcher file or folder. Run the latest installer from " + Site +
             " and keep the folder it suggests."},
        {std::make_exception_ptr(io(EBUSY)),
         "A launcher file is in use by another program. Close other launcher instances and retry."},
        {std::make_exception_ptr(io(ENOSPC)),
         "The drive does not have enough free space. Free some space and retry."},
        {std::make_exception_ptr(io(EIO)), IoReason},
        {std::make_exception_ptr(NotFoundError("missing", nullptr, ENOENT)), IoReason},
        {std::make_exception_ptr(TimeoutError("The launcher is still running.")),
         "The launcher is still running."},
        // Raised while polling for the launcher's end, with the poll's file failure as its cause.
        {std::make_exception_ptr(LauncherCloseUnconfirmedError(std::make_exception_ptr(io(EIO)))),
         "Could not confirm that the launcher has closed. Close other launcher windows and retry the "
         "update."},
    };
    for (const auto& [failure, reason] : cases) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& raised) {
            // The blank second argument must add no "Affected path" paragraph, and the missing log
            // path must give the closing sentence. Comparing the full text also shows that "low
            // level" stays out of the box.
            const std::string text =
                BuildFailureMessage(raised, std::string(" "), "HINT", std::nullopt, Site);
            EXPECT_EQ(text, "Tarnesk could not finish updating the launcher.\n\n" + reason +
                                "\n\nHINT\n\nThe diagnostic log could not be saved.");
        }
    }
}

}  // namespace
}  // namespace QuendaUpdater
