// A save stopped by a kill at each of its steps, in a real child process: once the archive is
// opened again it is the whole old archive or the whole new one, and nothing of the save is
// left beside it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>

#include "PckSaveTestSupport.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "fixtures/ChildProcess.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;
using namespace PckSaveTests;
using QuendaLauncher::Testing::HelperProgram;
using QuendaLauncher::Testing::RunningChild;
using QuendaLauncher::Testing::WaitUntil;

namespace {

enum class Layout { Single, SplitIndexInMain, SplitIndexInPkx };

const char* Name(Layout layout) {
    switch (layout) {
        case Layout::Single:
            return "single";
        case Layout::SplitIndexInMain:
            return "split, index in main";
        case Layout::SplitIndexInPkx:
            return "split, index in pkx";
    }
    return "";
}

Contents Original() {
    return {{"changed", ToBytes("changed content, old")},
            {"gone", Bytes(3000, 'g')},
            {"kept", Noise(400, 7)},
            {"other", Bytes(5000, 'o')}};
}

Contents Changed() {
    Contents contents = Original();
    contents.erase("gone");
    contents["changed"] = ToBytes("changed content, new");
    contents["added"] = ToBytes("added content");
    return contents;
}

void MakeArchive(const std::filesystem::path& pck, Layout layout) {
    FixtureArchive fixture = FixtureOf(Original());
    if (layout != Layout::Single) {
        fixture.SplitAt = 200;  // the small entries in the main file, the rest in the .pkx
        fixture.IndexInPkx = layout == Layout::SplitIndexInPkx;
    }
    WriteArchive(pck, fixture);
}

struct Case {
    std::string Mode;
    Layout Source;
    std::vector<std::string> Steps;
};

// Steps after which the new archive is the one that counts.
bool CommittedAt(const std::string& step) {
    return step == "swap-main-placed" || step == "full-committed" || step == "append-committed";
}

// Runs the child until it reaches the step, where it is killed; true when it got there. A
// child that ends by itself must end with the exit code given.
bool StopChildAt(const std::vector<std::string>& arguments, const std::filesystem::path& pck,
                 int exitCode = 0) {
    const std::filesystem::path marker = pck.string() + ".stopped";
    RunningChild child(HelperProgram("PckSaveChild"), arguments);
    bool stopped = false;
    EXPECT_TRUE(WaitUntil([&] {
        stopped = std::filesystem::exists(marker);
        siginfo_t ended{};
        return stopped ||
               (::waitid(P_PID, child.Pid(), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0);
    }));
    if (stopped) {
        child.Signal(SIGKILL);
    }
    const auto result = child.Wait();
    if (!stopped) {
        EXPECT_EQ(result.ExitCode, exitCode) << result.Output;
    }
    std::filesystem::remove(marker);
    return stopped;
}

void RunCase(const Case& c) {
    for (const auto& step : c.Steps) {
        SCOPED_TRACE(c.Mode + " / " + Name(c.Source) + " / " + step);
        TempFolder folder;
        const auto pck = folder / "arc.pck";
        MakeArchive(pck, c.Source);
        ASSERT_EQ(ReadAll(pck), Original());

        const bool stopped = StopChildAt({c.Mode, pck.string(), step}, pck);
        EXPECT_EQ(stopped, step != "never");

        PckArchiveService service;
        PckMutableArchive archive = service.OpenArchive(pck, {});
        const Contents after = ReadAll(pck);
        const bool expectNew = !stopped || CommittedAt(step);
        EXPECT_EQ(after, expectNew ? Changed() : Original()) << (stopped ? "killed" : "finished");
        EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
        // The settled archive takes the next save.
        EXPECT_TRUE(service.TryAppendStreamSaveArchive(
            archive, {"more"}, ProviderOf({{"more", ToBytes("m")}}), std::nullopt, {}, {}));
        EXPECT_EQ(ReadAll(pck).at("more"), ToBytes("m"));
    }
}

}  // namespace

// Every step named is one the save passes ("never" lets it finish).
TEST(PckSaveCrash, FullSaveKilledAtEachStep) {
    const std::string t = "full-temporaries-written", v = "full-validated", pb = "swap-pkx-backed-up",
                      mb = "swap-main-backed-up", pp = "swap-pkx-placed", mp = "swap-main-placed",
                      c = "full-committed";
    RunCase({"full", Layout::Single, {t, v, mb, mp, c, "never"}});
    RunCase({"full", Layout::SplitIndexInMain, {t, v, pb, mb, mp, c, "never"}});  // the old .pkx goes
    RunCase({"full-split", Layout::Single, {t, v, mb, pp, mp, c, "never"}});      // a .pkx comes
    RunCase({"full-split", Layout::SplitIndexInMain, {t, v, pb, mb, pp, mp, c, "never"}});
}

TEST(PckSaveCrash, AppendSaveKilledAtEachStep) {
    const std::string u = "append-undo-saved", d = "append-data-written", h = "append-head-written",
                      i = "append-index-written", v = "append-validated", c = "append-committed";
    RunCase({"append", Layout::Single, {u, d, h, v, c, "never"}});
    RunCase({"append", Layout::SplitIndexInMain, {u, d, i, v, c, "never"}});
    RunCase({"append", Layout::SplitIndexInPkx, {u, d, h, v, c, "never"}});
}

// Putting back the old archive after a swap was stopped (the next opening) or failed (the save
// itself) can be stopped too; afterwards the old archive still comes back whole, its .pkx with it.
TEST(PckSaveCrash, UndoingASwapKilledAtEachStep) {
    const auto check = [](const std::filesystem::path& pck, const TempFolder& folder) {
        PckArchiveService service;
        PckMutableArchive archive = service.OpenArchive(pck, {});
        EXPECT_EQ(ReadAll(pck), Original());
        EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
    };
    for (const std::string step : {"settle-main-restored", "settle-pkx-restored"}) {
        SCOPED_TRACE(step);
        TempFolder folder;
        const auto pck = folder / "arc.pck";
        MakeArchive(pck, Layout::SplitIndexInMain);
        // Both old files set aside, the new .pkx in place, the new main file not yet.
        ASSERT_TRUE(StopChildAt({"full-split", pck.string(), "swap-pkx-placed"}, pck));
        EXPECT_TRUE(StopChildAt({"open", pck.string(), step}, pck));
        check(pck, folder);
    }
    for (const std::string step : {"swap-rollback-main-restored", "swap-rollback-pkx-restored"}) {
        SCOPED_TRACE(step);
        TempFolder folder;
        const auto pck = folder / "arc.pck";
        MakeArchive(pck, Layout::SplitIndexInMain);
        EXPECT_TRUE(StopChildAt({"full-split", pck.string(), step, "swap-pkx-placed"}, pck, 5));
        check(pck, folder);
    }
}
