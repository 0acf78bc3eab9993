#pragma once
// Tells whether a game client started from an installation runs, before the launcher changes,
// checks or repairs the installation's files. Clients are told apart by their executable's
// path, so a client of another installation does not block this one; when the guard cannot be
// sure, it blocks.

#include <filesystem>
#include <functional>
#include <vector>

#include "QuendaLauncher/Services/GameFolder/GameClientProcessCheck.h"

namespace QuendaLauncher::GameClientProcessGuard {

// Turns a path into the one form that every spelling of the same place has.
using Canonicalizer = std::function<std::filesystem::path(const std::filesystem::path&)>;

// Answers for the installation in gameFolder without failing for what the check cannot read.
GameClientProcessCheck Check(const std::filesystem::path& gameFolder);

// Returns when no client of the installation runs; otherwise raises InvalidOperationError with
// the check's message.
void EnsureCanModifyFiles(const std::filesystem::path& gameFolder);

// The running game client processes of the machine (all installations).
std::vector<GameClientProcessSnapshot> SnapshotRunningClients();

// The decision of Check on given snapshots, with the canonicalising operation passed in.
GameClientProcessCheck CheckCore(const std::filesystem::path& gameFolder,
                                 const std::vector<GameClientProcessSnapshot>& snapshots,
                                 const Canonicalizer& canonicalize);

// The final path of an absolute path, whether or not it exists yet; ArgumentError for a relative
// path, the system's failure for a part that exists but cannot be resolved.
std::filesystem::path CanonicalizePath(const std::filesystem::path& path);

}  // namespace QuendaLauncher::GameClientProcessGuard
