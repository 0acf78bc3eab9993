/*
 * Takes a game installation from the release's file list to a recorded folder. Prepare fetches the
 * list with retries; Install takes it, checks the folder and the drive, and points the engine at
 * the folder. Files already there are verified first, so a complete folder goes straight to
 * Finish. Otherwise a sync follows, then a verification with at most one repair pass, and only a
 * clean result reaches Finish, which writes the record. Reports from the engine and the integrity
 * service pass through PhaseSink, which adds the phase.
 */
#include "QuendaLauncher/Services/Install/GameInstallationWorkflowService.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DriveSpace.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"
#include "QuendaLauncher/Services/Install/GameDiskSpace.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Install/InstallationPathRegistry.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallPath = "installPath";

// Forwards the engine's reports to the caller's sink, each with the phase that choose gives it.
class PhaseSink final : public IProgress<DualProgress> {
public:
    using Choose = std::function<GameInstallationPhase(const DualProgress&)>;
    PhaseSink(IProgress<GameInstallationProgress>* target, Choose choose)
        : target_(target), choose_(std::move(choose)) {}

    // Has no null check: without a caller's sink Get gives null, so nothing can report through
    // this object. Callees must therefore be handed Get(), not the sink's own address.
    void Report(const DualProgress& value) override { target_->Report({value, choose_(value)}); }
    // Itself, or null when the caller gave no sink, so that the engine skips its reports.
    IProgress<DualProgress>* Get() { return target_ ? this : nullptr; }

private:
    // Borrowed from the caller, who must keep it alive until the operation ends.
    IProgress<GameInstallationProgress>* target_;
    Choose choose_;
};

// Keep the returned sink in a named local for as long as the callee runs, because Get hands out
// its address.
PhaseSink WrapProgress(IProgress<GameInstallationProgress>* target, GameInstallationPhase phase) {
    return PhaseSink(target, [phase](const DualProgress&) { return phase; });
}

// The engine stamps most reports; an unstamped one is told apart by its text.
PhaseSink WrapSyncProgress(IProgress<GameInstallationProgress>* target) {
    return PhaseSink(target, [](const DualProgress& value) {
        if (value.Phase) {
            // The stamp is cast straight to the enum, so the engine's values must stay numerically
            // equal to those of GameInstallationPhase.
            return static_cast<GameInstallationPhase>(*value.Phase);
        }
        // The prefix is compared without regard to ASCII case: "installing game files: 3" gives
        // Installing, any other text Downloading. If the engine's wording changes, its unstamped
        // reports fall back to Downloading.
        return StartsWithIgnoringAsciiCase(value.Message, "Installing game files:")
                   ? GameInstallationPhase::Installing
                   : GameInstallationPhase::Downloading;
    });
}

// Sends the workflow's own text in an otherwise default DualProgress, so the caller sees the new
// phase before the first report of the work itself arrives.
void ReportPhase(IProgress<GameInstallationProgress>* target, GameInstallationPhase phase, std::string text) {
    if (target) {
        DualProgress progress;
        progress.Message = std::move(text);
        target->Report({std::move(progress), phase});
    }
}

// Removes all trailing separators, so "/" becomes empty text. The drive-root test in
// ValidateInstallPath relies on both of its sides being cut this way.
std::string TrimTrailingSeparators(std::string text) {
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) {
        text.pop_back();
    }
    return text;
}

// For the log line only: the saved record and the result do not use the placeholder.
std::string BuildIdOrPlaceholder(const ChunkManifest& manifest) {
    return IsBlank(manifest.BuildId()) ? std::string("no-build-id") : std::string(manifest.BuildId());
}

}  // namespace

GameInstallationWorkflowService::GameInstallationWorkflowService(
    std::shared_ptr<IGameUpdateService> engine, std::shared_ptr<IGameIntegrityService> integrity,
    std::shared_ptr<IGameInstallationStateService> states, std::shared_ptr<ISettingsService> settings,
    IClock& clock, GameInstallationWorkflowOptions options)
    : engine_(std::move(engine)),
      integrity_(std::move(integrity)),
      states_(std::move(states)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      clock_(clock) {
    // These two are later called without a test for emptiness, so they get defaults here.
    // ActiveProfile, ServerSelection and CreateGameShortcuts may stay empty and are tested where
    // they are used.
    if (!options_.AvailableSpace) {
        options_.AvailableSpace = [](const fs::path& path) { return Platform::AvailableSpace(path); };
    }
    if (!options_.LauncherExecutable) {
        options_.LauncherExecutable = [] { return Platform::CurrentExecutablePath(); };
    }
}

ChunkManifest GameInstallationWorkflowService::Prepare(IProgress<GameInstallationProgress>* progress,
                                                       std::stop_token token) {
    ReportPhase(progress, GameInstallationPhase::Preparing,
                "Connecting to update servers and loading the game file list");
    PhaseSink sink = WrapProgress(progress, GameInstallationPhase::Preparing);
    std::optional<ChunkManifest> manifest;
    // The wait grows by one RetryStep per failure, and none follows the last attempt. With three
    // attempts the waits would be one step and two steps.
    for (int attempt = 1;; ++attempt) {
        manifest = engine_->GetCurrentManifest(token, sink.Get());
        if (manifest || attempt >= ManifestAttempts) {
            break;
        }
        const std::chrono::seconds wait = RetryStep * attempt;
        Logger::Warning(fmt::format("Game file list unavailable ({}); retrying in {}s, attempt {}/{}",
                                    engine_->LastError().value_or("no details"), wait.count(), attempt + 1,
                                    ManifestAttempts));
        ReportPhase(progress, GameInstallationPhase::Preparing, "Update server did not answer, trying again");
        // A false answer is taken as a stop request, so a cancelled wait ends the retries at once.
        if (!clock_.WaitFor(wait, token)) {
            throw CancelledError();
        }
    }
    if (!manifest) {
        throw NetworkError(engine_->LastError().value_or(
            "The game file list is unavailable. Check your connection and try again."));
    }
    // Both totals are later written into game.manifest, so a list with a zero or negative one is
    // refused before Install can use it.
    if (manifest->totalFiles <= 0 || manifest->totalSize <= 0) {
        throw InvalidDataError("The game file list returned by the server is incomplete.");
    }
    Logger::Info(fmt::format("Game installation prepared: v{} ({}), {} files, {}", manifest->version,
                             BuildIdOrPlaceholder(*manifest), manifest->totalFiles,
                             ByteSizeFormatter::Format(manifest->totalSize)));
    // The expression is not a plain local name, so without the move the whole list would be
    // copied.
    return std::move(*manifest);
}

// Expects a list that Prepare has accepted. The steps run from refusals that change little to
// those that change much: path, running client, disk space, then settings, sync, verification and
// record. An exception at any point leaves the files brought in so far, which the next attempt
// finds and verifies.
GameInstallationResult GameInstallationWorkflowService::Install(const std::string& installPath,
                                                                const ChunkManifest& manifest,
                                                                IProgress<GameInstallationProgress>* progress,
                                                                std::stop_token token,
                                                                std::function<void()> transferListener) {
    const fs::path gamePath = ValidateInstallPath(installPath);
    ThrowIfStopRequested(token);
    // Asked before the first write, so a refusal leaves the folder as it was.
    GameClientProcessGuard::EnsureCanModifyFiles(gamePath);
    Platform::CreateDirectories(gamePath);
    // Placed after the folder is made, so the space query has an existing path, and before the
    // settings change, so too little space leaves the previous install path stored.
    EnsureEnoughDiskSpace(gamePath, manifest);

    // Kept even when the installation fails, so that the next attempt finds the folder.
    settings_->UpdateSettings([&](SettingsModel& settings) { settings.installPath = gamePath.string(); });
    InstallationPathRegistry::SetGameInstallLocation(gamePath.string());
    // The sync, verify and repair calls below are not given the folder, so it must be set before
    // them.
    engine_->SetGameDirectory(gamePath);
    // Hashes remembered from earlier work must not answer for the files that Verify is about to
    // check.
    integrity_->InvalidateHashCache();

    // Both questions must come before the sync, which itself puts files there. A folder holding
    // only some game archive is existing but not installed: its files are verified, yet nothing is
    // removed as obsolete.
    const bool existing = HasExistingFiles(gamePath);
    const bool installed = HasInstalledClient(gamePath);
    // Declared outside the branch because syncOptions points into it during the sync. Empty means
    // that nothing was checked, which is not the same as a check without mismatches.
    std::optional<std::vector<FileHashInfo>> knownMismatches;
    if (existing) {
        ReportPhase(progress, GameInstallationPhase::CheckingExistingFiles,
                    "Checking existing files so they do not need to be downloaded again");
        PhaseSink sink = WrapProgress(progress, GameInstallationPhase::CheckingExistingFiles);
        std::vector<FileHashInfo> mismatches = integrity_->Verify({.Manifest = &manifest}, sink.Get(), token);
        // The listed files are all in place, so there is no sync and the transfer listener is
        // never called; the result is marked as reused.
        if (mismatches.empty()) {
            return Finish(gamePath, manifest, true);
        }
        Logger::Info(
            fmt::format("Existing game files found at {}; {} manifest entries require synchronization",
                        gamePath.string(), mismatches.size()));
        knownMismatches = std::move(mismatches);
    }

    ReportPhase(
        progress, GameInstallationPhase::Downloading,
        existing ? "Downloading missing and changed game files" : "Downloading the Tarnesk game client");
    // Held to the end of Install, so a first byte that comes only with the repair pass can still
    // reach the listener. The handle closes the scope on every way out, exceptions included.
    std::optional<SessionStats::ScopeHandle> transferScope;
    if (transferListener) {
        transferScope.emplace(SessionStats::BeginScope(std::move(transferListener)));
    }
    PhaseSink syncSink = WrapSyncProgress(progress);
    // Obsolete entries are removed only where a manifest or the game executable was found, so
    // unrelated files in a chosen folder are not treated as remains of an older release. The
    // mismatch list spares the engine from finding the differences again.
    const GameSyncOptions syncOptions{.RemoveObsoleteEntries = installed,
                                      .KnownMismatches = knownMismatches ? &*knownMismatches : nullptr,
                                      .CountVerifiedAsProgress = existing};
    if (!engine_->SyncToManifest(manifest, syncOptions, syncSink.Get(), token)) {
        // The engine's exception becomes the inner one, and kind and item travel as data for
        // whoever presents the error. With no recorded failure only the general text remains.
        const std::optional<LauncherFailure> failure = engine_->LastFailure();
        InvalidOperationError error("The game files could not be installed.",
                                    failure ? failure->Exception : nullptr);
        if (failure) {
            error.SetData("sh.kind", failure->Kind);
            if (failure->Item) {
                error.SetData("sh.item", *failure->Item);
            }
        }
        throw error;
    }

    // A sync that reports success is still checked. With 4 mismatches, Repair gets those 4 and the
    // check runs again: 0 left leads to Finish, 1 left raises InvalidDataError, with no second
    // repair.
    std::vector<FileHashInfo> mismatches = VerifyInstalledClient(manifest, progress, token);
    if (!mismatches.empty()) {
        Logger::Warning(fmt::format("Post-install verification found {} issues; starting one repair pass",
                                    mismatches.size()));
        ReportPhase(progress, GameInstallationPhase::Installing,
                    "Finishing installation and repairing incomplete files");
        PhaseSink sink = WrapProgress(progress, GameInstallationPhase::Installing);
        integrity_->Repair({.Target = &manifest, .KnownMismatches = &mismatches}, sink.Get(), token);
        mismatches = VerifyInstalledClient(manifest, progress, token);
    }
    if (!mismatches.empty()) {
        throw InvalidDataError(fmt::format(
            "Installation verification still reports {} incomplete game files.", mismatches.size()));
    }
    return Finish(gamePath, manifest, false);
}

std::vector<FileHashInfo> GameInstallationWorkflowService::VerifyInstalledClient(
    const ChunkManifest& manifest, IProgress<GameInstallationProgress>* progress, std::stop_token token) {
    ReportPhase(progress, GameInstallationPhase::Verifying, "Verifying the installed game files");
    // Sync and repair have just rewritten files, so older hashes are dropped; otherwise the second
    // check could repeat the verdict from before the repair.
    integrity_->InvalidateHashCache();
    PhaseSink sink = WrapProgress(progress, GameInstallationPhase::Verifying);
    return integrity_->Verify({.Manifest = &manifest}, sink.Get(), token);
}

// Both the reused and the synced folder end here. The server selection precedes the record, so if
// it raises, the installation stays unrecorded; shortcuts come last because their failure is only
// logged.
GameInstallationResult GameInstallationWorkflowService::Finish(const fs::path& gamePath,
                                                               const ChunkManifest& manifest, bool reused) {
    const ServerProfile profile = options_.ActiveProfile ? options_.ActiveProfile() : ServerProfile{};
    if (options_.ServerSelection) {
        options_.ServerSelection->EnsureServerSelection(gamePath, profile, std::nullopt, false, true,
                                                        std::nullopt);
    }
    RecordInstallation(gamePath, manifest);
    CreateShortcuts();
    return GameInstallationResult{manifest.version, std::string(manifest.BuildId()), manifest.totalFiles,
                                  manifest.totalSize, reused};
}

void GameInstallationWorkflowService::RecordInstallation(const fs::path& gamePath,
                                                         const ChunkManifest& manifest) {
    const std::optional<std::string> buildId =
        IsBlank(manifest.BuildId()) ? std::nullopt : std::optional<std::string>(manifest.BuildId());
    const std::optional<GameInstallationState> state = states_->TrySaveManifest(
        gamePath.string(), manifest.version, manifest.totalFiles, manifest.totalSize, buildId);
    // TrySaveManifest logs the cause and returns none, so the caller gets one general error here.
    // A saved record that is not canonical is refused as well.
    if (!state || !state->IsInstalled || !state->HasCanonicalManifest) {
        throw IoError("The completed game installation could not be recorded.");
    }
}

void GameInstallationWorkflowService::CreateShortcuts() {
    try {
        // Raised inside the try, so an absent writer ends in the same warning as a failing one.
        // The installation is already recorded by now and still counts as successful.
        if (!options_.CreateGameShortcuts) {
            throw InvalidOperationError("no shortcut writer is available");
        }
        std::string executable;
        try {
            executable = options_.LauncherExecutable().string();
        } catch (const std::exception&) {
            // Shortcuts without the launcher's program still name the profile.
        }
        const ServerProfile profile = options_.ActiveProfile ? options_.ActiveProfile() : ServerProfile{};
        options_.CreateGameShortcuts(executable, profile.Name);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Game shortcut creation failed: ") + failure.what());
    }
}

// Each refusal is an ArgumentError naming the installPath argument, so a caller can tie it to the
// chosen folder.
fs::path GameInstallationWorkflowService::ValidateInstallPath(const std::string& installPath) {
    if (IsBlank(installPath)) {
        throw ArgumentError("Choose a folder for the game installation.", std::string(kInstallPath));
    }
    const std::string normalized = InstallationFolder::NormalizeGameFolder(installPath);
    const fs::path fullPath(InstallationFolder::FullPathOrEmpty(normalized));
    // An embedded NUL would cut the path short in system calls that take C strings, and another
    // folder would be used.
    if (fullPath.empty() || !fullPath.is_absolute() || normalized.find('\0') != std::string::npos) {
        throw ArgumentError("The selected installation path is not valid.", std::string(kInstallPath));
    }
    const std::string root = fullPath.root_path().string();
    if (IsBlank(root)) {
        throw ArgumentError("Choose a folder on a local drive.", std::string(kInstallPath));
    }
    // On Windows "D:\" and its root both shrink to "D:" and are refused, while "D:\Games" passes.
    // For "/" both sides become empty and match too.
    if (EqualsIgnoringAsciiCase(TrimTrailingSeparators(fullPath.string()), TrimTrailingSeparators(root))) {
        throw ArgumentError("Choose a folder inside the drive, not the drive root.",
                            std::string(kInstallPath));
    }
    return fs::path(TrimTrailingSeparators(InstallationFolder::NormalizePath(fullPath.string())));
}

bool GameInstallationWorkflowService::HasExistingFiles(const fs::path& gamePath) {
    std::error_code error;
    if (!fs::is_directory(gamePath, error)) {
        return false;
    }
    // Only direct entries are looked at, and even an empty subfolder counts. This iterator raises
    // when the folder cannot be listed, so such a folder is not mistaken for an empty one.
    for (const fs::directory_entry& entry : fs::directory_iterator(gamePath)) {
        const std::string name = entry.path().filename().string();
        bool ignored = false;
        for (const std::string_view ignoredName : IgnoredExistingNames) {
            ignored = ignored || EqualsIgnoringAsciiCase(name, ignoredName);
        }
        if (!ignored) {
            return true;
        }
    }
    return false;
}

// Either file is enough, so an installation that lost its manifest or its executable is still
// updated as one, including the removal of obsolete entries.
bool GameInstallationWorkflowService::HasInstalledClient(const fs::path& gamePath) {
    std::error_code error;
    return fs::exists(gamePath / "game.manifest", error) ||
           fs::exists(gamePath / ServerProfile::DefaultGameExecutable, error);
}

void GameInstallationWorkflowService::EnsureEnoughDiskSpace(const fs::path& gamePath,
                                                            const ChunkManifest& manifest) const {
    std::error_code error;
    const fs::path full = fs::absolute(gamePath, error);
    // Without a root there is no drive to measure, so the check is left out.
    if (error || full.root_path().empty()) {
        return;
    }
    // Only the missing part counts: a release of 50 GiB with 20 GiB already in place needs 30.
    const std::int64_t needed = GameDiskSpace::GetMissingBytes(manifest, gamePath);
    std::uintmax_t available = 0;
    try {
        available = options_.AvailableSpace(gamePath);
    } catch (const CancelledError&) {
        // A cancellation is not a failed query and must end the installation instead of skipping
        // the check.
        throw;
    } catch (const std::exception& failure) {
        // Only a query that failed leaves the free space unknown; a drive with nothing free is
        // checked like any other.
        Logger::Warning(std::string("Game installation disk-space check skipped: ") + failure.what());
        return;
    }
    // Equal amounts pass: 30 GiB needed with 30 free is accepted. Testing for a positive need
    // first keeps the unsigned cast valid and lets a complete folder through on a full drive.
    if (needed > 0 && available < static_cast<std::uintmax_t>(needed)) {
        throw IoError(
            fmt::format("Not enough disk space. Installation needs about {}, but only {} is available.",
                        ByteSizeFormatter::Format(needed),
                        ByteSizeFormatter::Format(
                            static_cast<std::int64_t>(std::min<std::uintmax_t>(available, INT64_MAX)))),
            nullptr, ENOSPC, gamePath);
    }
}

}  // namespace QuendaLauncher
