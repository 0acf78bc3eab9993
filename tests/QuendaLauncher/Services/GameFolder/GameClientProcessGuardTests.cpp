#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FinalPath.h"
#include "QuendaLauncher/Platform/Processes.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::GameClientProcessGuard {
namespace {
namespace fs = std::filesystem;
using State = GameClientProcessState;
using Testing::PlaceClientStandIn;
using Testing::RunningChild;
using Testing::TempDirectory;
using Testing::WaitUntil;

// Ends in "Installation: " because the folder is appended in the caller's own spelling, not in its
// resolved form: a check of "/games/a/" keeps the final slash in the message.
const std::string RunningText =
    "Close every game client running from this installation before updating, checking or repairing its "
    "files. Then try again.\n\nInstallation: ";
// Complete as it stands: no folder is appended, since the doubt may concern a process that belongs
// to no known folder.
const std::string UnconfirmedText =
    "Windows could not identify a running game client or confirm its installation path. Close all game "
    "client windows, including clients started as administrator, then try again. No game files will be "
    "checked or changed until the launcher can confirm that this installation is unused.";

// Spells a path lexically and fails, as a disk would, for any path under "/locked".
fs::path FakeCanonical(const fs::path& path) {
    // Throws the type a refused disk access would give, so the table can reach the unresolvable
    // cases without a real locked folder. Relative paths are still refused by CanonicalizePath
    // below.
    if (path.string().starts_with("/locked")) {
        throw AccessDeniedError("denied", EACCES, path);
    }
    return CanonicalizePath(path);
}

TEST(GameClientProcessGuard, DecidesFromSnapshotsByExecutablePath) {
    struct Case {
        std::string name;
        fs::path folder;
        std::vector<GameClientProcessSnapshot> snapshots;
        State state;
        // The processes the answer rests on; stays empty when the game folder itself is what could
        // not be resolved.
        std::vector<std::int32_t> ids;
    };
    // A client counts for a folder when it lies directly in it, in bin32 or in bin64; "/games/a/x"
    // is not such a place. One certain match outranks doubt: with 12 unknown, 13 in the folder and
    // 14 elsewhere, the state is Running and only 13 is listed. Without a match, a single unknown
    // path is enough for Unconfirmed. A relative or unresolvable game folder is Unconfirmed
    // whatever the snapshots hold, even with none at all, and then no process is listed.
    const std::vector<Case> cases = {
        {"no client", "/games/a", {}, State::NotRunning, {}},
        {"only exited clients", "/games/a", {{1, "/games/a/ZorazedIviduz.exe", true}}, State::NotRunning, {}},
        {"client in the folder", "/games/a", {{1, "/games/a/ZorazedIviduz.exe", false}}, State::Running, {1}},
        {"client in bin32",
         "/games/a/",
         {{2, "/games/a/bin32/ZorazedIviduz.exe", false}},
         State::Running,
         {2}},
        {"client in bin64",
         "/games/a",
         {{3, "/games/a/bin64/./ZorazedIviduz.exe", false}},
         State::Running,
         {3}},
        {"letter case ignored", "/Games/A", {{4, "/games/a/ZORAZEDIVIDUZ.exe", false}}, State::Running, {4}},
        {"another installation",
         "/games/a",
         {{5, "/games/b/ZorazedIviduz.exe", false}},
         State::NotRunning,
         {}},
        {"client elsewhere in the folder",
         "/games/a",
         {{6, "/games/a/x/ZorazedIviduz.exe", false}},
         State::NotRunning,
         {}},
        {"unknown path",
         "/games/a",
         {{7, std::nullopt, false}, {8, " \t", false}, {9, "", false}},
         State::Unconfirmed,
         {7, 8, 9}},
        {"relative path of a client",
         "/games/a",
         {{10, "ZorazedIviduz.exe", false}},
         State::Unconfirmed,
         {10}},
        {"path that cannot be resolved",
         "/games/a",
         {{11, "/locked/ZorazedIviduz.exe", false}},
         State::Unconfirmed,
         {11}},
        {"match wins over unknown",
         "/games/a",
         {{12, std::nullopt, false},
          {13, "/games/a/ZorazedIviduz.exe", false},
          {14, "/games/b/ZorazedIviduz.exe", false}},
         State::Running,
         {13}},
        {"relative game folder", "ridazar", {}, State::Unconfirmed, {}},
        {"candidates cannot be resolved",
         "/locked/a",
         {{15, "/games/a/ZorazedIviduz.exe", false}},
         State::Unconfirmed,
         {}},
    };
    for (const auto& item : cases) {
        const auto check = CheckCore(item.folder, item.snapshots, FakeCanonical);
        EXPECT_EQ(check.State, item.state) << item.name;
        EXPECT_EQ(check.ProcessIds, item.ids) << item.name;
        // Unconfirmed blocks changes just as Running does; only a definite NotRunning allows them.
        EXPECT_EQ(check.CanModifyFiles(), item.state == State::NotRunning) << item.name;
        const std::string message = item.state == State::NotRunning ? ""
                                    : item.state == State::Running  ? RunningText + item.folder.string()
                                                                    : UnconfirmedText;
        EXPECT_EQ(check.Message, message) << item.name;
    }
}

TEST(GameClientProcessGuard, CanonicalizesFromTheNearestExistingAncestorAndRefusesRelativePaths) {
    TempDirectory temp;
    fs::create_directories(temp / "games");
    fs::create_directory_symlink(temp / "games", temp / "link");
    // Only "games" exists behind the link. The link is resolved, and the three parts that do not
    // exist are appended as they are. The expected side resolves the temporary folder too, since
    // that may itself lie behind a link.
    EXPECT_EQ(CanonicalizePath(temp / "link" / "ridazar" / "bin32" / "ZorazedIviduz.exe"),
              fs::canonical(temp / "games") / "ridazar" / "bin32" / "ZorazedIviduz.exe");
    try {
        CanonicalizePath("ridazar/ZorazedIviduz.exe");
        FAIL() << "a relative path was accepted";
    } catch (const ArgumentError& error) {
        EXPECT_STREQ(error.what(), "An absolute executable path is required.");
        EXPECT_EQ(error.Parameter(), "path");
    }
}

// The snapshots of the given processes only, so clients of tests running beside this one do not count.
std::vector<GameClientProcessSnapshot> SnapshotsOf(const std::vector<const RunningChild*>& children) {
    // Takes a new look at the process list on each call, so it can be polled. An empty result
    // means that none of the given children is reported as a client any more.
    auto snapshots = SnapshotRunningClients();
    std::erase_if(snapshots, [&](const auto& snapshot) {
        return std::none_of(children.begin(), children.end(),
                            [&](const auto* child) { return child->Pid() == snapshot.ProcessId; });
    });
    return snapshots;
}

TEST(GameClientProcessGuard, ARealClientBlocksItsFolderByAnySpellingAndNoOtherFolder) {
    TempDirectory temp;
    fs::create_directories(temp / "other");
    fs::create_directory_symlink(temp / "game", temp / "link");
    RunningChild client(PlaceClientStandIn(temp / "game" / "bin32" / "ZorazedIviduz.exe"), {});

    for (const fs::path& folder : {temp / "game", temp / "link", temp / "link" / "bin32" / ".."}) {
        // Needs no narrowing: the temporary folder belongs to this test alone, and a match there
        // outranks unknown clients elsewhere.
        const auto check = Check(folder);
        EXPECT_EQ(check.State, State::Running) << folder;
        EXPECT_EQ(check.ProcessIds, std::vector<std::int32_t>{client.Pid()}) << folder;
        EXPECT_EQ(check.Message, RunningText + folder.string());
    }
    try {
        // The throwing form carries the same message as Check, with the link spelling that was
        // passed in.
        EnsureCanModifyFiles(temp / "link");
        FAIL() << "files of a running client's folder may be changed";
    } catch (const InvalidOperationError& error) {
        EXPECT_EQ(std::string(error.what()), RunningText + (temp / "link").string());
    }

    // A folder beside the client's, one that does not exist, and one inside the same installation.
    // For "game/bin64" the client in "game/bin32" is in none of the three places looked at.
    for (const fs::path& folder : {temp / "other", temp / "not-yet-there", temp / "game" / "bin64"}) {
        // Equality with a default-made check covers the state, the message and the ids in one
        // comparison.
        EXPECT_EQ(CheckCore(folder, SnapshotsOf({&client}), CanonicalizePath), GameClientProcessCheck{})
            << folder;
    }
}

TEST(GameClientProcessGuard, AClientStartedThroughALinkOrDeletedSinceStillBlocks) {
    TempDirectory temp;
    PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe");
    fs::create_directory_symlink(temp / "game", temp / "link");
    // The command names the link while the check below names the real folder, so the two agree
    // only after resolving.
    RunningChild throughLink(temp / "link" / "ZorazedIviduz.exe", {});
    EXPECT_EQ(Check(temp / "game").ProcessIds, std::vector<std::int32_t>{throughLink.Pid()});

    // An update that moved a new file over the running client's must not unblock the folder.
    fs::rename(PlaceClientStandIn(temp / "game" / "new.tmp"), temp / "game" / "ZorazedIviduz.exe");
    // After the rename the client's path names a different file, while the process still runs the
    // old one, which no longer has a name. Comparing file identities would miss it.
    EXPECT_EQ(Check(temp / "game").State, State::Running);
    // Now nothing exists at the path at all, so the answer must not depend on the executable still
    // being there.
    fs::remove(temp / "game" / "ZorazedIviduz.exe");
    EXPECT_EQ(Check(temp / "game").State, State::Running);
}

TEST(GameClientProcessGuard, ClientsUnderARunnerAreKnownByTheirCommandLine) {
    TempDirectory temp;
    const fs::path runner = PlaceClientStandIn(temp / "tools" / "runner");
    // The program's own path, "tools/runner", says nothing about the game; only the first argument
    // names the client.
    RunningChild posixForm(runner, {(temp / "game" / "ZorazedIviduz.exe").string(), "-login"});
    EXPECT_EQ(CheckCore(temp / "game", SnapshotsOf({&posixForm}), CanonicalizePath).State, State::Running);

    // A path in Windows form does not say which folder it is: the guard cannot be sure. Such a
    // runner is only described (the platform reports it without a path), never started: running,
    // it would make the guard of every test beside this one unsure.
    auto snapshots = SnapshotsOf({&posixForm});
    // The id only has to differ from the real child's. No such process is needed, as CheckCore
    // looks at nothing but the snapshots it is given.
    snapshots.push_back({posixForm.Pid() + 1, std::nullopt, false});
    // Asked for "other", because in "game" the first client would match and outrank the unknown
    // one.
    const auto check = CheckCore(temp / "other", snapshots, CanonicalizePath);
    EXPECT_EQ(check.State, State::Unconfirmed);
    EXPECT_EQ(check.ProcessIds, std::vector<std::int32_t>{posixForm.Pid() + 1});
}

TEST(GameClientProcessGuard, AnEndedClientNoLongerBlocksAndARelativeFolderNeverPasses) {
    TempDirectory temp;
    RunningChild client(PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe"), {});
    EXPECT_EQ(CheckCore(temp / "game", SnapshotsOf({&client}), CanonicalizePath).State, State::Running);
    client.Signal(SIGKILL);
    // Not yet waited for, the client lingers as a zombie; it has ended all the same.
    EXPECT_TRUE(WaitUntil([&] { return SnapshotsOf({&client}).empty(); }));
    EXPECT_EQ(CheckCore(temp / "game", SnapshotsOf({&client}), CanonicalizePath), GameClientProcessCheck{});
    // Comes after the checks on purpose: waiting removes the zombie, and the state under test
    // would be gone.
    client.Wait();

    // A relative folder gives the same answer whatever clients are running, so the unfiltered
    // Check can be used.
    const auto relative = Check("ridazar");
    EXPECT_EQ(relative.State, State::Unconfirmed);
    EXPECT_TRUE(relative.ProcessIds.empty());
}

// A client that is ending shows no image path for a moment before it becomes a zombie; clients
// ending in another folder must never make the answer for this one unknown.
TEST(GameClientProcessGuard, ClientsEndingElsewhereNeverMakeTheAnswerUnknown) {
    TempDirectory temp;
    // A copy of a program that ends at once, placed under the client's name, so the process list
    // keeps holding clients that are just ending.
    const fs::path shortLived = temp / "elsewhere" / "ZorazedIviduz.exe";
    fs::create_directories(shortLived.parent_path());
    fs::copy_file("/bin/true", shortLived);
    fs::create_directories(temp / "game");

    // Declared before the thread, so it is still alive when the thread's destructor joins.
    std::atomic<bool> stop{false};
    std::jthread spawner([&] {
        const std::string program = shortLived.string();
        // posix_spawn wants non-const pointers and a closing nullptr. The strings belong to
        // program, which lives as long as the thread's function.
        char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
        while (!stop) {
            std::vector<pid_t> children;
            // Sixteen are started before the first is waited for, so several are running, ending
            // or lingering as zombies at once.
            for (int i = 0; i < 16; ++i) {
                pid_t pid = 0;
                // A failed start leaves no child and its id must not be kept: waitpid with 0 would
                // wait for any child in the process group.
                if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environ) == 0) {
                    children.push_back(pid);
                }
            }
            for (const pid_t pid : children) {
                ::waitpid(pid, nullptr, 0);
            }
        }
    });
    int unconfirmed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        // Counts instead of asserting in the loop, so one failure reports how often the answer was
        // unknown during the two seconds.
        unconfirmed += Check(temp / "game").State == State::Unconfirmed ? 1 : 0;
    }
    // The loop watches this flag and not the thread's stop token, so without this line the join at
    // the end of the scope would never return.
    stop = true;
    EXPECT_EQ(unconfirmed, 0);
}

TEST(GameClientProcessGuard, CheckReadsAsARecord) {
    const GameClientProcessCheck check{State::Unconfirmed, "m", {3, 4}};
    EXPECT_EQ(ToString(check),
              "GameClientProcessCheck { State = Unconfirmed, Message = m, ProcessIds = [3, 4], "
              "CanModifyFiles = False }");
    // Only the ids differ, which shows that they take part in the comparison. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_NE(check, (GameClientProcessCheck{State::Unconfirmed, "m", {3}}));
}

// Every guard on the machine sees every client: a stand-in left behind by a test that ended or
// removed its folder early would hold up the tests that run after it.
TEST(GameClientProcessGuard, AStandInClientEndsByItselfOnceItsFolderOrItsWatcherIsGone) {
    TempDirectory temp;
    const auto endsByItself = [](RunningChild& child) {
        const bool ended = WaitUntil([&] {
            return Platform::QueryProcessLiveness(child.Pid(), std::nullopt) ==
                   Platform::ProcessLiveness::Exited;
        });
        return ended && child.Wait().Signal == 0;
    };
    RunningChild inRemovedFolder(PlaceClientStandIn(temp / "removed" / "ZorazedIviduz.exe"), {});
    fs::remove_all(temp / "removed");
    EXPECT_TRUE(endsByItself(inRemovedFolder));

    // A successor watches what its predecessor watched, here a process that has ended.
    RunningChild ended(PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe"), {});
    ended.Signal(SIGKILL);
    // Collects the child so that its id no longer belongs to a process, not even a zombie, before
    // the id is handed on.
    ended.Wait();
    // This one's folder still exists, so only the ended process named in its environment can make
    // it stop.
    RunningChild orphan(temp / "game" / "ZorazedIviduz.exe", {},
                        {{"TARNESK_STANDIN_PARENT", std::to_string(ended.Pid())}});
    EXPECT_TRUE(endsByItself(orphan));
}

}  // namespace
}  // namespace QuendaLauncher::GameClientProcessGuard
