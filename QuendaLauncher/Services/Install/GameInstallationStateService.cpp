/*
 * Answers state queries for a game folder and writes its manifest. A query resolves the folder,
 * hands the migrations a context whose callbacks lead back into this service, and reads
 * game.manifest itself only when no migration settles the matter. A save builds the record, proves
 * it readable, prepares the old file for replacement and then puts the new one in its place. No
 * answer is cached: the folder is worked out on each call from the argument, the settings and the
 * active profile.
 */
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/GameClientDefaultPresetsService.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Also serves the build id in the save's log line: absent and blank count alike.
bool IsBlankPath(const std::optional<std::string>& path) {
    return !path || IsBlank(*path);
}

}  // namespace

// Lets failures through because both users in this file want them: LoadState logs one and reports
// version 0, while PrepareReplacement takes one as the sign of damage.
std::optional<GameManifest> GameInstallationStateService::ReadManifest(const fs::path& manifestPath) {
    const std::string text = JsonDocumentText(Platform::ReadFile(manifestPath, MaxManifestBytes));
    return P2PJsonContext::Deserialize<GameManifest>(text);
}

GameInstallationStateService::GameInstallationStateService(
    std::shared_ptr<ISettingsService> settings, std::shared_ptr<IGameInstallationMigrationService> migrations,
    std::shared_ptr<IGameClientDefaultPresetsService> presets, std::function<ServerProfile()> activeProfile,
    const IClock& clock)
    : settings_(std::move(settings)),
      migrations_(std::move(migrations)),
      presets_(std::move(presets)),
      activeProfile_(std::move(activeProfile)),
      clock_(clock) {}

// The first match wins: the explicit folder, the installPath of the settings, the profile root of
// a dev profile, then the default game folder. Only the first two are normalized here; the other
// two are returned as they come.
fs::path GameInstallationStateService::ResolveGamePath(const std::optional<std::string>& explicitPath) {
    if (!IsBlankPath(explicitPath)) {
        return InstallationFolder::NormalizePath(*explicitPath);
    }
    // An owned copy, so the text stays valid however long the settings object behind the view
    // lives.
    const std::string installPath(Json::Text(settings_->Settings()->installPath));
    if (!IsBlank(installPath)) {
        return InstallationFolder::NormalizePath(installPath);
    }
    const ServerProfile profile = activeProfile_();
    if (profile.IsDev) {
        return profile.GetProfileRoot();
    }
    return InstallationFolder::GetDefaultGamePath();
}

fs::path GameInstallationStateService::GetManifestPath(const std::optional<std::string>& explicitPath) {
    return ResolveGamePath(explicitPath) / GameManifest::FileName;
}

// A state from a migration is final. Otherwise no file gives not installed with version 0, an
// unreadable file gives installed with version 0, and a readable one gives installed with its own
// version, canonical only if the record is complete.
GameInstallationState GameInstallationStateService::LoadState(
    const std::optional<std::string>& explicitPath) {
    const fs::path gamePath = ResolveGamePath(explicitPath);
    const fs::path manifestPath = gamePath / GameManifest::FileName;
    const GameInstallationMigrationContext context =
        CreateMigrationContext(explicitPath, gamePath, manifestPath);

    if (auto migrated = migrations_->TryMigrate(context)) {
        // Uses the folder and the installed flag of the migration's state, which need not match
        // what was resolved above.
        EnsureDefaultPresetsBestEffort(migrated->GamePath, migrated->IsInstalled, "migration");
        return *migrated;
    }
    std::error_code error;
    // Asked anew instead of taken from context.ManifestExists, since a migration may have written
    // the file and still returned no state. With the error_code overload a failed query counts as
    // no manifest instead of raising.
    if (!fs::exists(manifestPath, error)) {
        return CreateState(gamePath, manifestPath, false, 0, false);
    }
    std::optional<GameManifest> manifest;
    try {
        manifest = ReadManifest(manifestPath);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Failed to read game manifest: ") + failure.what());
    }
    // Empty after a failed read and also for a file holding the literal null. The file's presence
    // still counts as an installation, so only the release is unknown.
    if (!manifest) {
        GameInstallationState state = CreateState(gamePath, manifestPath, true, 0, false);
        EnsureDefaultPresetsBestEffort(gamePath, true, "state-load-invalid-manifest");
        return state;
    }
    Logger::Debug(fmt::format("Game manifest loaded: v{}, {} files, {}", manifest->version,
                              manifest->totalFiles, ByteSizeFormatter::Format(manifest->totalSize)));
    GameInstallationState state =
        CreateState(gamePath, manifestPath, true, manifest->version, IsCanonicalManifest(*manifest));
    EnsureDefaultPresetsBestEffort(gamePath, true, "state-load");
    return state;
}

// The record is built, serialized and read back before the folder is created or the old manifest
// touched, so a refused record changes neither. PrepareReplacement has to come before the write,
// because afterwards the old content is gone.
GameInstallationState GameInstallationStateService::SaveManifest(
    const std::optional<std::string>& explicitPath, std::int32_t version, std::int32_t totalFiles,
    std::int64_t totalSize, const std::optional<std::string>& buildId) {
    const fs::path gamePath = ResolveGamePath(explicitPath);
    const fs::path manifestPath = gamePath / GameManifest::FileName;
    const GameManifest manifest =
        GameManifest::Create(version, totalFiles, totalSize, ServerProfile::DefaultGameExecutable,
                             buildId.value_or(std::string()), activeProfile_().Id, clock_);
    const std::string text = P2PJsonContext::Serialize(manifest);
    // A record that its own reader refuses (a build id that is no file-name component) would
    // read back as damaged: refuse to write it.
    P2PJsonContext::Deserialize<GameManifest>(text);
    Platform::CreateDirectories(gamePath);
    PrepareReplacement(manifestPath);
    WriteFileAtomically(manifestPath, text);
    const std::string shownBuildId = IsBlankPath(buildId) ? std::string() : " (" + *buildId + ")";
    Logger::Info(fmt::format("Game manifest saved: v{}{}, {} files, {}", version, shownBuildId, totalFiles,
                             ByteSizeFormatter::Format(totalSize)));
    GameInstallationState state =
        CreateState(gamePath, manifestPath, true, version, IsCanonicalManifest(manifest));
    EnsureDefaultPresetsBestEffort(gamePath, true, "manifest-save");
    return state;
}

// An empty result does not prove that the folder is unchanged: it may have been created, or a
// damaged manifest copied aside, before the write failed.
std::optional<GameInstallationState> GameInstallationStateService::TrySaveManifest(
    const std::optional<std::string>& explicitPath, std::int32_t version, std::int32_t totalFiles,
    std::int64_t totalSize, const std::optional<std::string>& buildId) {
    try {
        return SaveManifest(explicitPath, version, totalFiles, totalSize, buildId);
    } catch (const std::exception& failure) {
        Logger::Error("Failed to save game manifest", &failure);
        return std::nullopt;
    }
}

// Load and save share this one test, so the same record gets the same verdict on both paths.
bool GameInstallationStateService::IsCanonicalManifest(const GameManifest& manifest) {
    return manifest.IsComplete();
}

// Static, so a migration's MakeState can use it without holding the service.
GameInstallationState GameInstallationStateService::CreateState(const fs::path& gamePath,
                                                                const fs::path& manifestPath,
                                                                bool isInstalled, std::int32_t version,
                                                                bool hasCanonicalManifest) {
    Logger::Debug(fmt::format("Game installed check: {} (manifest: {})", isInstalled ? "True" : "False",
                              manifestPath.string()));
    return GameInstallationState{gamePath, manifestPath, isInstalled, version, hasCanonicalManifest};
}

GameInstallationMigrationContext GameInstallationStateService::CreateMigrationContext(
    const std::optional<std::string>& requestedPath, const fs::path& gamePath, const fs::path& manifestPath) {
    GameInstallationMigrationContext context;
    context.RequestedPath = requestedPath;
    context.GamePath = gamePath;
    context.ManifestPath = manifestPath;
    std::error_code error;
    context.ManifestExists = fs::exists(manifestPath, error);
    // Captures this, so the context must not outlive the service. The folder is resolved again
    // from requestedPath at the time of the call, so with no explicit path it follows the settings
    // of that moment.
    context.SaveManifest = [this, requestedPath](std::int32_t version, std::int32_t totalFiles,
                                                 std::int64_t totalSize) {
        return TrySaveManifest(requestedPath, version, totalFiles, totalSize, std::nullopt);
    };
    context.MakeState = [gamePath, manifestPath](bool isInstalled, std::int32_t version) {
        return CreateState(gamePath, manifestPath, isInstalled, version, false);
    };
    return context;
}

// Runs after the state is decided, so a preset failure ends in a warning and leaves the answer as
// it is. The reason only tells the log which path led here.
void GameInstallationStateService::EnsureDefaultPresetsBestEffort(const fs::path& gamePath, bool isInstalled,
                                                                  const char* reason) {
    if (!isInstalled) {
        return;
    }
    try {
        const GameClientDefaultPresetsResult result = presets_->EnsureDefaults(gamePath);
        if (!result.UnavailableFiles.empty()) {
            Logger::Warning(fmt::format(
                "Default character presets incomplete after {}: created={}, preserved={}, unavailable={}",
                reason, result.CreatedCount, result.PreservedCount, result.UnavailableFiles.size()));
        }
    } catch (const std::exception& failure) {
        Logger::Warning(fmt::format("Default character preset recovery failed after {} ({})", reason,
                                    FailureTypeName(failure)));
    }
}

void GameInstallationStateService::PrepareReplacement(const fs::path& manifestPath) const {
    std::error_code error;
    const fs::file_status status = fs::status(manifestPath, error);
    if (!fs::exists(status)) {
        return;
    }
    // Replacing a file by rename needs rights on the folder, not on the file, on POSIX systems, so
    // a read-only mark would not stop the write by itself. Only the owner's write bit counts: mode
    // 0444 is refused, 0644 passes.
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
        throw AccessDeniedError("game.manifest is read-only: " + manifestPath.string(), EACCES, manifestPath);
    }
    try {
        // Read only to see whether it raises: a manifest that parses is replaced without a copy.
        ReadManifest(manifestPath);
    } catch (const std::exception& failure) {
        // Copied, not moved: until the new record is renamed over it, the folder keeps a manifest.
        const std::time_t now = std::chrono::system_clock::to_time_t(clock_.UtcNow());
        fs::path aside = manifestPath;
        // The stamp counts whole seconds, so the eight GUID characters keep two copies made within
        // one second apart.
        aside += fmt::format(".damaged-{:%Y%m%d%H%M%S}-{}", fmt::gmtime(now),
                             Guid::New().ToCompactString().substr(0, 8));
        // A failure raised here leaves SaveManifest before its write, so the damaged file stays in
        // place.
        CopyFileAtomically(manifestPath, aside);
        Logger::Warning("Damaged game manifest kept as " + aside.filename().string() + " (" + failure.what() +
                        ")");
    }
}

}  // namespace QuendaLauncher
