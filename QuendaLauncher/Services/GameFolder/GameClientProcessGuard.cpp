/*
 * Decides whether an installation's files may be changed by comparing the program paths of running
 * clients with the places where this installation could hold its client. Check takes a snapshot of
 * the processes and hands it to CheckCore, which brings both sides to one canonical, upper-case
 * form before comparing. Doubt turns into Unconfirmed, which blocks changes just as Running does.
 * EnsureCanModifyFiles turns a blocking answer into an exception. The answer holds for the moment
 * of the snapshot only, so it must be asked for shortly before the files are touched.
 */
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"

#include <set>
#include <string>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FinalPath.h"
#include "QuendaLauncher/Platform/Processes.h"
#include "QuendaLauncher/Shared/GameClientExecutable.h"

namespace QuendaLauncher::GameClientProcessGuard {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view RunningMessage =
    "Close every game client running from this installation before updating, checking or repairing its "
    "files. Then try again.";
constexpr std::string_view UnconfirmedMessage =
    "Windows could not identify a running game client or confirm its installation path. Close all game "
    "client windows, including clients started as administrator, then try again. No game files will be "
    "checked or changed until the launcher can confirm that this installation is unused.";
constexpr std::string_view Bin64SubFolder = "bin64";

GameClientProcessCheck Unconfirmed(std::vector<std::int32_t> processIds = {}) {
    return {GameClientProcessState::Unconfirmed, std::string(UnconfirmedMessage), std::move(processIds)};
}

// Runs the operation; the failures that mean "the answer cannot be established" become false.
template <typename Operation>
bool Established(Operation&& operation) {
    try {
        operation();
        return true;
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const ArgumentError&) {
    } catch (const std::system_error&) {
    }
    // InvalidOperationError is not among the failures absorbed here; it passes through CheckCore
    // and is caught in Check.
    return false;
}

}  // namespace

GameClientProcessCheck Check(const fs::path& gameFolder) {
    try {
        return CheckCore(gameFolder, SnapshotRunningClients(), CanonicalizePath);
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const InvalidOperationError&) {
    } catch (const ArgumentError&) {
    } catch (const std::system_error&) {
    }
    // A failed process listing also ends here: not knowing which clients run must not read as none
    // running. No process ids are given, as none were established.
    return Unconfirmed();
}

void EnsureCanModifyFiles(const fs::path& gameFolder) {
    const auto check = Check(gameFolder);
    if (!check.CanModifyFiles()) {
        throw InvalidOperationError(check.Message);
    }
}

std::vector<GameClientProcessSnapshot> SnapshotRunningClients() {
    std::vector<GameClientProcessSnapshot> snapshots;
    for (const auto& process : Platform::FindProcessesByImageName(GameClientExecutable::FileName)) {
        // A process whose end cannot be told is kept: it may still hold the files.
        if (Platform::QueryProcessLiveness(process.ProcessId, process.StartTime) ==
            Platform::ProcessLiveness::Exited) {
            continue;
        }
        GameClientProcessSnapshot snapshot;
        snapshot.ProcessId = process.ProcessId;
        // Without an image path the snapshot is still kept; CheckCore later counts it as
        // unidentified.
        if (process.ImagePath) {
            snapshot.ExecutablePath = process.ImagePath->string();
        }
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

GameClientProcessCheck CheckCore(const fs::path& gameFolder,
                                 const std::vector<GameClientProcessSnapshot>& snapshots,
                                 const Canonicalizer& canonicalize) {
    if (!gameFolder.is_absolute()) {
        return Unconfirmed();
    }
    std::vector<const GameClientProcessSnapshot*> running;
    for (const auto& snapshot : snapshots) {
        if (!snapshot.HasExited) {
            running.push_back(&snapshot);
        }
    }
    // With no live client the folder's paths need no resolving, so a folder that cannot be
    // canonicalised is still free to change.
    if (running.empty()) {
        return {};
    }

    // Letter case is ignored as the Windows client's folders ignore it; on a case-sensitive disk
    // this can only block more, never less.
    std::set<std::string> candidates;
    const auto key = [&](const fs::path& path) { return ToUpperInvariant(canonicalize(path).string()); };
    const bool candidatesKnown = Established([&] {
        const fs::path fileName(GameClientExecutable::FileName);
        candidates.insert(key(gameFolder / fileName));
        candidates.insert(key(gameFolder / GameClientExecutable::SubFolder / fileName));
        candidates.insert(key(gameFolder / Bin64SubFolder / fileName));
    });
    // Without the full set of candidates a running client could be missed, so one failed path
    // blocks the whole check.
    if (!candidatesKnown) {
        return Unconfirmed();
    }

    std::vector<std::int32_t> matching;
    std::vector<std::int32_t> unidentified;
    for (const auto* snapshot : running) {
        if (!snapshot->ExecutablePath || IsBlank(*snapshot->ExecutablePath)) {
            unidentified.push_back(snapshot->ProcessId);
            continue;
        }
        bool isCandidate = false;
        // A path that cannot be resolved might still belong to this installation, so its process
        // joins the unidentified ones and does not count as a mismatch.
        if (!Established([&] { isCandidate = candidates.contains(key(*snapshot->ExecutablePath)); })) {
            unidentified.push_back(snapshot->ProcessId);
        } else if (isCandidate) {
            matching.push_back(snapshot->ProcessId);
        }
    }
    // A sure match outranks doubt: if process 10 matches and process 11 has no readable path, the
    // answer is Running with 10 alone.
    if (!matching.empty()) {
        return {GameClientProcessState::Running,
                std::string(RunningMessage) + "\n\nInstallation: " + gameFolder.string(),
                std::move(matching)};
    }
    if (!unidentified.empty()) {
        return Unconfirmed(std::move(unidentified));
    }
    // Clients do run, but each was resolved to a place outside this installation.
    return {};
}

fs::path CanonicalizePath(const fs::path& path) {
    if (!path.is_absolute()) {
        throw ArgumentError("An absolute executable path is required.", "path");
    }
    return Platform::CheckedFinalPath(path);
}

}  // namespace QuendaLauncher::GameClientProcessGuard
