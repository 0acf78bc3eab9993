#include "QuendaLauncher/Platform/Processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;
using Testing::PlaceClientStandIn;
using Testing::RunningChild;
using Testing::TempDirectory;
using Testing::WaitUntil;

// Returns a copy of the entry, or nothing when the id is not in the snapshot.
std::optional<ProcessEntry> EntryOf(const std::vector<ProcessEntry>& entries, std::int32_t processId) {
    for (const auto& entry : entries) {
        if (entry.ProcessId == processId) {
            return entry;
        }
    }
    return std::nullopt;
}

TEST(Processes, SnapshotShowsAChildWithItsParentImageCommandLineAndStartTime) {
    TempDirectory temp;
    const fs::path client = PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe");
    // The space and the empty last argument show that arguments are kept apart as they were
    // passed, not joined and split again.
    RunningChild child(client, {"--flag", "two words", ""});

    const auto entries = SnapshotProcesses();
    const auto entry = EntryOf(entries, child.Pid());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->ParentId, ::getpid());
    // Linux keeps at most 15 characters of a process name, so the 17 of "ZorazedIviduz.exe" lose
    // their last two.
    EXPECT_EQ(entry->Name, "ZorazedIviduz.e");
    // The image path is canonical, while the first command line argument below stays as the caller
    // spelled it.
    EXPECT_EQ(entry->ImagePath, fs::canonical(client));
    EXPECT_EQ(entry->CommandLine, (std::vector<std::string>{client.string(), "--flag", "two words", ""}));
    EXPECT_TRUE(entry->StartTime);

    const auto self = EntryOf(entries, ::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->ImagePath, fs::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.ProcessId < b.ProcessId; }));
}

TEST(Processes, ImageOfADeletedOrReplacedProgramKeepsItsPath) {
    TempDirectory temp;
    const fs::path deleted = PlaceClientStandIn(temp / "a" / "ZorazedIviduz.exe");
    const fs::path replaced = PlaceClientStandIn(temp / "b" / "ZorazedIviduz.exe");
    RunningChild first(deleted, {});
    RunningChild second(replaced, {});
    // The child runs on after its file is gone. Linux then adds " (deleted)" to the target of the
    // exe link in /proc, and that ending must not reach ImagePath.
    fs::remove(deleted);
    // Made in the same folder so that the rename can put it over the running program's file, whose
    // path then names a different file.
    const fs::path newer = PlaceClientStandIn(temp / "b" / "newer.tmp");
    fs::rename(newer, replaced);

    const auto entries = SnapshotProcesses();
    ASSERT_TRUE(EntryOf(entries, first.Pid()) && EntryOf(entries, second.Pid()));
    // A removed file has no canonical path, so the expected one is built from the folder that
    // still exists.
    EXPECT_EQ(EntryOf(entries, first.Pid())->ImagePath,
              fs::canonical(temp.Path()) / "a" / "ZorazedIviduz.exe");
    EXPECT_EQ(EntryOf(entries, second.Pid())->ImagePath, fs::canonical(replaced));
}

TEST(Processes, FindsAProgramByItsImageOrOnTheCommandLineOfItsRunner) {
    // Not the game client's name: a runner whose Windows path says no folder would make the client
    // guard of every test running beside this one unsure.
    TempDirectory temp;
    const fs::path client = PlaceClientStandIn(temp / "game" / "SampleTool.exe");
    const fs::path runner = PlaceClientStandIn(temp / "tools" / "runner");
    const fs::path other = PlaceClientStandIn(temp / "tools" / "other-program");
    RunningChild native(client, {});
    // The match is neither the program itself nor the first argument, differs in case and names a
    // file that was never made, yet its path is reported as given.
    RunningChild posixRunner(runner, {"--quiet", (temp / "elsewhere" / "SAMPLETOOL.EXE").string(), "-login"});
    // The name matches here too, but a Windows path gives no folder on this system, so the entry
    // is found without an image path.
    RunningChild windowsRunner(runner, {"C:\\Games\\ridazar\\SampleTool.exe"});
    // The argument only begins with the wanted name, which is not a match.
    RunningChild unrelated(other, {"SampleTool.exe.log"});

    // Keyed by process id, so that other matches on the machine do not disturb the checks on these
    // children.
    std::map<std::int32_t, std::optional<fs::path>> found;
    for (const auto& entry : FindProcessesByImageName("sampleTool.EXE")) {
        found[entry.ProcessId] = entry.ImagePath;
    }
    ASSERT_TRUE(found.contains(native.Pid()));
    EXPECT_EQ(found[native.Pid()], fs::canonical(client));
    ASSERT_TRUE(found.contains(posixRunner.Pid()));
    EXPECT_EQ(found[posixRunner.Pid()], temp / "elsewhere" / "SAMPLETOOL.EXE");
    ASSERT_TRUE(found.contains(windowsRunner.Pid()));
    EXPECT_EQ(found[windowsRunner.Pid()], std::nullopt);
    EXPECT_FALSE(found.contains(unrelated.Pid()));
}

TEST(Processes, LivenessFollowsAProcessToItsEndAndRefusesAReusedId) {
    TempDirectory temp;
    RunningChild child(PlaceClientStandIn(temp / "ZorazedIviduz.exe"), {});
    const auto entry = EntryOf(SnapshotProcesses(), child.Pid());
    ASSERT_TRUE(entry && entry->StartTime);

    EXPECT_EQ(QueryProcessLiveness(child.Pid(), entry->StartTime), ProcessLiveness::Running);
    // Without a start time the id alone decides.
    EXPECT_EQ(QueryProcessLiveness(child.Pid(), std::nullopt), ProcessLiveness::Running);
    // A start time that differs by one means the id now belongs to another process, so the one
    // asked about counts as ended although the child still runs.
    EXPECT_EQ(QueryProcessLiveness(child.Pid(), *entry->StartTime + 1), ProcessLiveness::Exited);
    EXPECT_EQ(QueryProcessLiveness(0, std::nullopt), ProcessLiveness::Unknown);

    // Killed but not yet waited for, the child is a zombie: it has ended all the same.
    child.Signal(SIGKILL);
    EXPECT_TRUE(WaitUntil(
        [&] { return QueryProcessLiveness(child.Pid(), entry->StartTime) == ProcessLiveness::Exited; }));
    // Reaping removes the zombie, so from here the id is no longer found at all, and the answer
    // has to stay the same.
    child.Wait();
    EXPECT_EQ(QueryProcessLiveness(child.Pid(), entry->StartTime), ProcessLiveness::Exited);
}

TEST(Processes, AChildThatEndedBeforeItWasOpenedStillTellsItsExitCode) {
    ProcessStarter starter;
    const std::int32_t processId = starter.Start({"/bin/sh", {"-c", "exit 7"}, {}});
    ASSERT_GT(processId, 0);
    // Waits without reaping, because the zombie is what still holds the exit code and keeps the id
    // from being given out again.
    ASSERT_TRUE(
        WaitUntil([&] { return QueryProcessLiveness(processId, std::nullopt) == ProcessLiveness::Exited; }));

    const auto entry = EntryOf(SnapshotProcesses(), processId);
    ASSERT_TRUE(entry && entry->StartTime);
    // The start time is the right one, so the refusal comes from the process having ended.
    EXPECT_FALSE(ProcessHandle::Open(processId, *entry->StartTime))
        << "only a running process opens by identity";
    auto child = ProcessHandle::OpenChild(processId);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->HasExited());
    // With no real deadline this returns only because the child has already ended.
    EXPECT_TRUE(child->WaitForExit(std::chrono::steady_clock::time_point::max(), {}));
    EXPECT_EQ(child->ExitCode(), 7);
    // A child can be reaped just once, so the second read must come from the kept value.
    EXPECT_EQ(child->ExitCode(), 7) << "kept once reaped";
}

TEST(Processes, AChildWatchedThroughProcIsSeenRunningThenEndedWithItsExitCode) {
    ProcessStarter starter;
    // With exec, sleep takes the place of the shell, so the signal below reaches it directly and
    // no grandchild is left running.
    const std::int32_t processId = starter.Start({"/bin/sh", {"-c", "exec sleep 30"}, {}});
    ASSERT_GT(processId, 0);
    auto child = ProcessHandle::WatchChildThroughProc(processId);
    EXPECT_FALSE(child.HasExited());
    // A deadline of now makes this a check that does not wait.
    EXPECT_FALSE(child.WaitForExit(std::chrono::steady_clock::now(), {}));
    EXPECT_EQ(child.ExitCode(), std::nullopt) << "not while it runs";
    ::kill(processId, SIGTERM);
    EXPECT_TRUE(child.WaitForExit(std::chrono::steady_clock::time_point::max(), {}));
    // Death by a signal is told as the shell does it, 128 plus the signal number: 128 + 15 = 143
    // for SIGTERM.
    EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
    EXPECT_TRUE(child.HasExited()) << "still ended once reaped";

    // This child may end before or after the watch begins; both orders must give the same exit
    // code.
    const std::int32_t quick = starter.Start({"/bin/sh", {"-c", "exit 7"}, {}});
    auto ended = ProcessHandle::WatchChildThroughProc(quick);
    EXPECT_TRUE(ended.WaitForExit(std::chrono::steady_clock::time_point::max(), {}));
    EXPECT_EQ(ended.ExitCode(), 7);
}

}  // namespace
}  // namespace QuendaLauncher::Platform
