// A real child process replaces an installed launcher by a staged one and is killed before each
// file operation of the run, in the middle of the copies of a large file, while it puts the old
// files back, and while a recovery settles what an earlier kill left. The recovery that the next
// updater or launcher start runs must then leave the folder exactly as the old tree, or as the new
// one once the run had recorded its end: every file with its content and its permission bits, so
// that the programs stay runnable. Each run starts from a plain installation, from one with the
// backup of an earlier update beside the executable, and from one that an update stopped in its
// middle left.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "fixtures/LauncherTrees.h"
#include "fixtures/StepKills.h"

namespace QuendaUpdater {
namespace {

namespace fs = std::filesystem;
using QuendaLauncher::Testing::TreeOf;
using Tree = std::map<std::string, std::string>;

constexpr const char* Child = "LauncherReplacementChild";

// Whether two trees are equal; otherwise the names that differ, with the start of each side, are
// told (the large file is too long to print whole).
testing::AssertionResult Same(const Tree& actual, const Tree& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    auto failure = testing::AssertionFailure();
    std::set<std::string> names;
    for (const Tree* tree : {&actual, &expected}) {
        for (const auto& [name, value] : *tree) {
            names.insert(name);
        }
    }
    const auto side = [](const Tree& tree, const std::string& name) {
        const auto found = tree.find(name);
        return found == tree.end() ? std::string("(none)") : "\"" + found->second.substr(0, 40) + "\"";
    };
    for (const std::string& name : names) {
        if (side(actual, name) != side(expected, name) ||
            (actual.contains(name) && expected.contains(name) && actual.at(name) != expected.at(name))) {
            failure << "\n  " << name << ": " << side(actual, name) << " instead of " << side(expected, name);
        }
    }
    return failure;
}

// How the folder looks before the run.
enum class Start { Plain, StaleBackup, InterruptedUpdate };

std::string NameOf(Start start) {
    switch (start) {
        case Start::Plain:
            return "plain installation";
        case Start::StaleBackup:
            return "stale backup beside the executable";
        case Start::InterruptedUpdate:
            return "update stopped in its middle, over a stale backup";
    }
    return "?";
}

constexpr Start Starts[] = {Start::Plain, Start::StaleBackup, Start::InterruptedUpdate};

class LauncherReplacementCrash : public testing::Test {
protected:
    QuendaLauncher::Testing::TempDirectory temp;
    fs::path install = temp / "install";
    fs::path marker = temp / "child";
    Start start = Start::Plain;
    Tree old;

    // Begins the cases of one starting tree; the old tree is what a start makes of it.
    void Begin(Start next) {
        start = next;
        Fresh();
        Recover();
        old = TreeOf(install);
        Fresh();
    }

    void Fresh() {
        fs::remove_all(install);
        QuendaLauncher::Testing::WriteOldLauncher(install);
        if (start != Start::Plain) {
            QuendaLauncher::Testing::WriteStaleBackup(install);
        }
        if (start == Start::InterruptedUpdate) {
            QuendaLauncher::Testing::WriteInterruptedUpdate(install);
        }
        QuendaLauncher::Testing::WriteStagedLauncher(install / ".update");
    }

    std::vector<std::string> Arguments(const std::string& mode, long stopAt, long limitAt = -1) const {
        return {mode, install.string(), marker.string(), std::to_string(stopAt), std::to_string(limitAt)};
    }

    void KillAt(const std::string& mode, long stopAt) {
        QuendaLauncher::Testing::KillAtStop(Child, Arguments(mode, stopAt), marker.string() + ".stopped");
    }

    // Runs with the file size limited from step limitAt on; true when that ended the child.
    bool EndedMidCopy(const std::string& mode, long limitAt) {
        const auto result = QuendaLauncher::Testing::RunChild(QuendaLauncher::Testing::HelperProgram(Child),
                                                              Arguments(mode, 999999, limitAt));
        EXPECT_TRUE(result.Signal == SIGXFSZ || result.ExitCode == 0) << result.Output;
        return result.Signal == SIGXFSZ;
    }

    // What the next start does.
    void Recover() {
        QuendaLauncher::RecoverInterruptedReplacement(install, [](const std::string&) {});
        EXPECT_FALSE(fs::exists(install / QuendaLauncher::LauncherReplacementJournal::StoreFolderName));
    }

    static long IndexOf(const std::vector<std::string>& steps, const std::string& step) {
        const auto found = std::find(steps.begin(), steps.end(), step);
        EXPECT_NE(found, steps.end()) << step;
        return static_cast<long>(found - steps.begin()) + 1;
    }
};

TEST_F(LauncherReplacementCrash, KilledAtEveryStepTheNextStartLeavesTheOldTreeOrTheNewOne) {
    for (const Start each : Starts) {
        SCOPED_TRACE(NameOf(each));
        Begin(each);
        const std::vector<std::string> steps =
            QuendaLauncher::Testing::RunStepsToTheEnd(Child, Arguments("commit", 999999));
        const Tree replaced = TreeOf(install);
        ASSERT_EQ(replaced.at("tarnesk.exe"), "new executable");
        ASSERT_EQ(replaced.at("tarnesk.exe mode"), "0755");
        ASSERT_EQ(replaced.at("TarneskUpdater.exe mode"), "0755");
        ASSERT_EQ(replaced.at("tarnesk.exe.backup"), "old executable");
        ASSERT_EQ(replaced.at("large.pak").size(), QuendaLauncher::Testing::LargeFileBytes);
        // The run has ended once the journal that records it is renamed into place.
        long committed = IndexOf(steps, "commit begins");
        while (!steps[committed - 1].starts_with("move .update-rollback/journal")) {
            ++committed;
        }

        for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
            const std::string point = "killed before " + steps[stopAt - 1];
            Fresh();
            KillAt("commit", stopAt);
            Recover();
            EXPECT_TRUE(Same(TreeOf(install), (stopAt > committed ? replaced : old))) << point;
        }
        int midCopies = 0;
        for (long limitAt = 1; limitAt <= static_cast<long>(steps.size()); ++limitAt) {
            if (steps[limitAt - 1].find("large.pak") == std::string::npos) {
                continue;
            }
            Fresh();
            const bool ended = EndedMidCopy("commit", limitAt);
            midCopies += ended;
            Recover();
            EXPECT_TRUE(Same(TreeOf(install), (ended ? old : replaced)))
                << "limited at " << steps[limitAt - 1];
        }
        // At least in the saved copy of the old large file and in the copy of the new one.
        EXPECT_GE(midCopies, 2);
    }
}

TEST_F(LauncherReplacementCrash, KilledWhilePuttingTheOldFilesBackTheNextStartFinishesTheJob) {
    for (const Start each : Starts) {
        SCOPED_TRACE(NameOf(each));
        Begin(each);
        const std::vector<std::string> steps =
            QuendaLauncher::Testing::RunStepsToTheEnd(Child, Arguments("restore", 999999));
        ASSERT_TRUE(Same(TreeOf(install), old));
        const long restoreBegins = IndexOf(steps, "restore begins");
        bool largeRestoreEnded = false;
        for (long stopAt = restoreBegins; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
            const std::string point = "killed before " + steps[stopAt - 1];
            Fresh();
            KillAt("restore", stopAt);
            Recover();
            EXPECT_TRUE(Same(TreeOf(install), old)) << point;

            if (steps[stopAt - 1].starts_with("create large.pak.")) {
                Fresh();
                largeRestoreEnded |= EndedMidCopy("restore", stopAt);
                Recover();
                EXPECT_TRUE(Same(TreeOf(install), old)) << "limited at " << point;
            }
        }
        EXPECT_TRUE(largeRestoreEnded);
    }
}

TEST_F(LauncherReplacementCrash, ARecoveryKilledAtEveryStepIsFinishedByTheNextOne) {
    for (const Start each : Starts) {
        SCOPED_TRACE(NameOf(each));
        Begin(each);
        const long commitBegins = IndexOf(
            QuendaLauncher::Testing::RunStepsToTheEnd(Child, Arguments("commit", 999999)), "commit begins");
        // Every file replaced, the end not recorded: the recovery has the most to put back.
        const auto stopBeforeCommit = [&] {
            Fresh();
            KillAt("commit", commitBegins);
        };
        stopBeforeCommit();
        const std::vector<std::string> steps =
            QuendaLauncher::Testing::RunStepsToTheEnd(Child, Arguments("recover", 999999));
        ASSERT_TRUE(Same(TreeOf(install), old));
        for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
            stopBeforeCommit();
            KillAt("recover", stopAt);
            Recover();
            EXPECT_TRUE(Same(TreeOf(install), old)) << "recovery killed before " << steps[stopAt - 1];
        }
    }
}

}  // namespace
}  // namespace QuendaUpdater
