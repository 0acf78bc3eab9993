// The full game install into the chosen folder: what the folder already holds is measured first,
// so that a client copied in by hand or a paused install costs only what is missing; then the
// drive's free space, the synchronisation to the current release, the client's default settings,
// game.manifest and the launcher's shortcuts.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/DriveSpace.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Install/GameDiskSpace.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

// Below this share of the release present, the folder is measured by sizes alone: hashing a
// folder that holds almost nothing of the release would only delay the download.
constexpr double FullCheckCoverage = 0.1;

// Direct entries of a game folder that the launcher itself leaves in a folder without a client.
constexpr std::string_view NonClientEntries[] = {".cache", "game.manifest"};

// Where a release entry lies in the folder; none when its path does not stay inside the folder.
std::optional<fs::path> LocalPath(const fs::path& folder, std::string_view relativePath) {
    // LauncherError alone is turned into no path; an exception of another type still goes on to
    // the caller.
    try {
        return ResolveUnderRoot(folder, relativePath);
    } catch (const LauncherError&) {
        return std::nullopt;
    }
}

// The length of a release entry in the folder; none when it is missing, unreadable or outside.
std::optional<std::int64_t> EntryLength(const fs::path& folder, std::string_view relativePath) {
    const std::optional<fs::path> path = LocalPath(folder, relativePath);
    // An empty file yields a length of 0, which still counts as an entry that exists.
    return path ? MainViewModel::TryGetFileLength(*path) : std::nullopt;
}

// The share is a fraction of one: 0.042 reads "4.2%".
std::string Percent(double share) {
    return fmt::format("{:.1f}%", share * 100.0);
}

// A build id of blanks becomes none here, so the log lines can put their own placeholder and the
// recorded release gets no id instead of a blank one.
std::optional<std::string> BuildIdOf(const ChunkManifest& manifest) {
    return IsBlank(manifest.BuildId()) ? std::nullopt : std::optional<std::string>(manifest.BuildId());
}

// An empty choice is passed on as none, so ResolveGamePath can tell it from a folder the player
// named.
std::optional<std::string> ExplicitPath(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

std::string FormatBytes(std::uintmax_t bytes) {
    // The formatter takes a signed number. Without the cap, a count above its range, such as the
    // all-ones value std::filesystem gives for an unknown size, would turn negative in the cast.
    constexpr auto Largest = static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max());
    return ByteSizeFormatter::Format(static_cast<std::int64_t>(std::min(bytes, Largest)));
}

// The free space of the file system that will hold the folder: asked of the folder, or of its
// nearest parent that exists when the folder is not made yet.
std::uintmax_t AvailableSpaceFor(const MainViewModelServices& services, const fs::path& folder) {
    fs::path probe = folder;
    std::error_code error;
    // With D:/Games present and D:/Games/Client not made yet, the probe stops at D:/Games. A root
    // has no relative part, so the walk ends there even when the drive cannot be reached. An error
    // from exists reads as absent and also moves the probe one level up.
    while (!fs::exists(probe, error) && probe.has_relative_path()) {
        probe = probe.parent_path();
    }
    // The function in the services, when set, takes the place of the platform's own query.
    return services.AvailableSpace ? services.AvailableSpace(probe) : Platform::AvailableSpace(probe);
}

// Shortcuts are a convenience: an install whose shortcuts could not be made is still complete.
void CreateInstallShortcuts(const MainViewModelServices& services) {
    try {
        // Thrown to the handler below, so a missing writer ends in the same warning as a writer
        // that failed.
        if (!services.CreateGameShortcuts) {
            throw InvalidOperationError("no shortcut writer is available");
        }
        std::string executable;
        // This has its own handler so that a failure to find the program leaves an empty path and
        // the shortcuts are still attempted.
        try {
            executable = (services.LauncherExecutable ? services.LauncherExecutable()
                                                      : Platform::CurrentExecutablePath())
                             .string();
        } catch (const std::exception&) {
            // Shortcuts without the launcher's program still name the profile.
        }
        const std::string profile =
            services.Configuration != nullptr ? services.Configuration->ActiveProfile().Name : std::string();
        services.CreateGameShortcuts(executable, profile);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Game shortcut creation failed: ") + failure.what());
    }
}

}  // namespace

bool MainViewModel::HasExistingClientFiles(const fs::path& folder) {
    std::error_code error;
    // A folder that does not exist is an answer, not an error. Other troubles with the status are
    // not judged here: opening the iterator sets the error anew, and it is tested after the loop.
    const fs::file_status status = fs::status(folder, error);
    if (status.type() == fs::file_type::not_found) {
        return false;
    }
    fs::directory_iterator entries(folder, error);
    // The increment that takes an error code does not throw; it sets the error, which ends the
    // loop. The reason for stopping must therefore be looked at before false is returned.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const bool launcherOwn =
            std::any_of(std::begin(NonClientEntries), std::end(NonClientEntries),
                        [&](std::string_view own) { return EqualsIgnoringAsciiCase(name, own); });
        if (!launcherOwn) {
            // One foreign entry settles the question, so the rest of the folder is not listed.
            return true;
        }
    }
    if (error) {
        // Returning false here would let DownloadAsync take an unreadable folder for an empty one,
        // skip the check of existing files and write default settings into it.
        ThrowSystemError(error, "The game folder could not be listed.", folder);
    }
    return false;
}

// Counts entries by presence, whatever their size, and sets them against the files and containers
// of the release. With 40 files and 10 containers of which 3 are found, the result is 3 / 50 =
// 0.06. Files inside containers do not enter the count.
double MainViewModel::ComputeManifestCoverage(const ChunkManifest& manifest, const fs::path& folder) {
    const auto files = Json::Items(manifest.files);
    const auto containers = Json::Items(manifest.pckContainers);
    const std::size_t entries = files.size() + containers.size();
    std::error_code error;
    // A release without entries would otherwise divide zero by zero.
    if (entries == 0 || !fs::is_directory(folder, error)) {
        return 0.0;
    }
    std::size_t present = 0;
    for (const FileEntry& file : files) {
        present += EntryLength(folder, Json::Text(file.path)) ? 1 : 0;
    }
    for (const PckContainerEntry& container : containers) {
        present += EntryLength(folder, container.Path()) ? 1 : 0;
    }
    return static_cast<double>(present) / static_cast<double>(entries);
}

// Compares lengths and reads no content, so a file of the right size with other bytes is not
// reported. A container that differs gives one row for the whole archive, not one for each file
// inside it.
std::vector<FileHashInfo> MainViewModel::QuickCheckAgainstManifest(const ChunkManifest& manifest,
                                                                   const fs::path& folder) {
    std::vector<FileHashInfo> mismatches;
    for (const FileEntry& file : Json::Items(manifest.files)) {
        const std::optional<std::int64_t> length = EntryLength(folder, Json::Text(file.path));
        if (!length || *length != file.size) {
            mismatches.push_back({std::string(Json::Text(file.hash)), std::string(Json::Text(file.path)),
                                  std::nullopt, file.size});
        }
    }
    for (const PckContainerEntry& container : Json::Items(manifest.pckContainers)) {
        // The archive's ".pkx" part has the same name with the other extension.
        const std::optional<fs::path> pck = LocalPath(folder, container.Path());
        const std::optional<std::int64_t> archive = pck ? TryGetFileLength(*pck) : std::nullopt;
        // The expected size covers both parts: a .pck of 900 bytes and a .pkx of 100 match an
        // archiveSize of 1000. A missing .pkx adds 0, so a single-part archive is compared by
        // itself, while a missing .pck fails whatever the .pkx holds.
        const bool whole =
            archive && *archive + TryGetFileLength(fs::path(*pck).replace_extension(".pkx")).value_or(0) ==
                           container.archiveSize;
        if (!whole) {
            mismatches.push_back({std::string(Json::Text(container.archiveHash)),
                                  std::string(container.Path()), std::nullopt, container.archiveSize});
        }
    }
    return mismatches;
}

// Absence and a failed query give the same answer, so a file that cannot be read is counted as
// missing by the checks above instead of ending them.
std::optional<std::int64_t> MainViewModel::TryGetFileLength(const fs::path& path) {
    try {
        const std::optional<Platform::FileStatus> status = Platform::QueryFile(path);
        if (!status) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(status->Size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs the install as stages guarded by proceed. A stage that ends the work without an error
// clears the flag instead of returning, so that the later stages are skipped and
// FinishTransferOperation still runs. Errors leave the try block by exception and are reported
// after it.
Task<> MainViewModel::DownloadAsync() {
    // A call during another operation does nothing. No co_await stands between this test and
    // BeginTransferOperation, so the coroutine cannot be suspended with the state still idle and
    // let a second call in.
    if (State() != LauncherState::Idle) {
        co_return;
    }
    const fs::path installPath = services_.InstallationStates->ResolveGamePath(ExplicitPath(installPath_));
    ISettingsService& settings = *services_.Settings;
    // The path is tested again inside the update because the settings may have changed since this
    // copy was read; a folder already stored is not overwritten.
    if (const auto current = settings.Settings(); !current || Json::Text(current->installPath).empty()) {
        // The folder is remembered even when this install fails, so that the next one finds it.
        settings.UpdateSettings([&](SettingsModel& model) {
            if (Json::Text(model.installPath).empty()) {
                model.installPath = installPath.string();
            }
        });
    }
    // The engine must know the folder before it is asked for the manifest and the synchronisation
    // below.
    services_.GameUpdates->SetGameDirectory(installPath);

    BeginTransferOperation(LauncherState::Downloading);
    // Kept until after the try block, where IsOperationCancellation needs it to tell this
    // operation's own stop from other failures.
    const std::shared_ptr<CancellationSource> operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    std::exception_ptr failure;
    try {
        // Listed inside the operation, so that a folder that cannot be read is told like any
        // other failure of the install.
        const bool hasExistingFiles = HasExistingClientFiles(installPath);
        // Decided before anything is downloaded, since the folder will no longer be empty when the
        // default settings are considered.
        const bool freshEmptyFolder = !IsGameInstalled() && !hasExistingFiles;

        // A false answer is not an error: the stages below are skipped and the operation is
        // finished as usual.
        Task<bool> accessCheck = EnsureInstallationAccessAsync(installPath, false);
        bool proceed = co_await std::move(accessCheck);

        std::shared_ptr<ThrottledProgress<DualProgress>> progress;
        ChunkManifest target;
        std::optional<std::vector<FileHashInfo>> knownMismatches;
        if (proceed) {
            // The stop may have been asked for while the access check was awaited; it is honoured
            // before the servers are contacted.
            ThrowIfStopRequested(token);
            progress = CreateDualProgress();
            Logger::Info("Starting game download");
            DualProgress connecting;
            connecting.Message = "Connecting to update servers and downloading file list";
            connecting.OverallPercent = 1;
            connecting.DownloadingFromServer = true;
            connecting.TransferredBytes = -1;
            connecting.TotalBytes = -1;
            progress->Report(connecting);

            // InvalidOperationError alone is reworded; exceptions of other types reach the outer
            // handler as they are.
            try {
                // The refresh is forced so that the install goes to the release current now and
                // not to one cached by an earlier check.
                Task<ChunkManifest> fetch = GetIntegrityTargetManifestAsync(token, true, progress.get());
                target = co_await std::move(fetch);
            } catch (const InvalidOperationError&) {
                // The engine answered without a release (its last error says why).
                throw InvalidOperationError("Game manifest not available from server.");
            }
            Logger::Info(fmt::format("Manifest found: {} files, {}", target.totalFiles,
                                     ByteSizeFormatter::Format(target.totalSize)));

            // For an installed game or a folder without client files this check is skipped and
            // knownMismatches stays unset.
            if (!IsGameInstalled() && hasExistingFiles) {
                SetStatusText(QStringLiteral("Checking existing files..."));
                const double coverage = ComputeManifestCoverage(target, installPath);
                std::size_t innerFiles = 0;
                for (const PckContainerEntry& container : Json::Items(target.pckContainers)) {
                    innerFiles += container.Files().size();
                }
                Logger::Debug(
                    fmt::format("Pre-install check started: installPath={}, manifest=v{} ({}), "
                                "files={}, pckContainers={}, pckInner={}, coverage={}",
                                installPath.string(), target.Version(),
                                BuildIdOf(target).value_or("no-build-id"), Json::Items(target.files).size(),
                                Json::Items(target.pckContainers).size(), innerFiles, Percent(coverage)));

                std::vector<FileHashInfo> mismatches;
                // Of 50 entries, 4 present give 0.08 and a comparison of sizes; 5 present give
                // 0.1, which is not below the limit, and go to Verify.
                if (coverage < FullCheckCoverage) {
                    mismatches = QuickCheckAgainstManifest(target, installPath);
                    Logger::Info(
                        fmt::format("Pre-install quick check: only {} of manifest entries exist locally, "
                                    "found {} missing or size-mismatched entries",
                                    Percent(coverage), mismatches.size()));
                } else {
                    if (!services_.GameIntegrity) {
                        throw InvalidOperationError(
                            "The main view has no integrity check of the game files.");
                    }
                    auto integrity = services_.GameIntegrity;
                    // The lambda refers to target in this coroutine's frame. That holds because
                    // the coroutine waits for the pool work before going on; the work must not be
                    // started without being awaited.
                    auto verify = [integrity, progress, &target, token] {
                        return integrity->Verify({.Manifest = &target, .FullCheck = false}, progress.get(),
                                                 token);
                    };
                    mismatches = co_await OnPool(std::move(verify));
                }

                if (mismatches.empty()) {
                    // The folder already holds the release: record it, nothing to download.
                    RecordInstalledRelease(target.Version(), target.totalFiles, target.totalSize,
                                           BuildIdOf(target));
                    SetStatusText(QStringLiteral("Existing client detected — manifest restored"));
                    Logger::Info(
                        fmt::format("Pre-install check: existing client matches current manifest v{} ({}), "
                                    "no download required",
                                    target.Version(), BuildIdOf(target).value_or("?")));
                    // Emitted after the release is recorded, so that a slot reading these
                    // properties in reply does not run ahead of the record.
                    emit hasUpdatesChanged();
                    emit primaryActionTextChanged();
                    proceed = false;
                } else {
                    Logger::Info(
                        fmt::format("Pre-install check: found {} mismatched entries, continuing installation "
                                    "sync without repeating full check",
                                    mismatches.size()));
                    LogIntegrityMismatches("preinstall-check", target, mismatches);
                    // The list is moved last because both log calls above still read it.
                    knownMismatches = std::move(mismatches);
                }
            }
        }

        if (proceed) {
            try {
                const std::int64_t required = GameDiskSpace::GetMissingBytes(target, installPath);
                const std::uintmax_t available = AvailableSpaceFor(services_, installPath);
                // A requirement of zero passes however full the drive is. Testing for a positive
                // number first also keeps the cast from turning a negative one into a huge
                // unsigned value.
                if (required > 0 && available < static_cast<std::uintmax_t>(required)) {
                    const std::string need = ByteSizeFormatter::Format(required);
                    const std::string have = FormatBytes(available);
                    SetStatusText(QString::fromStdString("Insufficient disk space: need " + need +
                                                         ", available " + have));
                    Logger::Warning("Disk space check failed: need " + need + ", have " + have);
                    // Lack of space ends the install through the status text and the log, without
                    // the error message shown for exceptions.
                    proceed = false;
                }
            } catch (const std::exception& spaceFailure) {
                // An unknown free space does not stop the install; the disk tells when it is full.
                Logger::Warning(std::string("Disk space check error: ") + spaceFailure.what());
            }
        }

        if (proceed) {
            SetStatusText(QStringLiteral("Installing..."));
            auto engine = services_.GameUpdates;
            // Null means that no check was made, which differs from a check that found nothing.
            // The pointer leads into knownMismatches, which must stay unchanged until the
            // synchronisation has been awaited.
            const std::vector<FileHashInfo>* known = knownMismatches ? &*knownMismatches : nullptr;
            auto sync = [engine, progress, &target, known, token] {
                const GameSyncOptions options{
                    .RemoveObsoleteEntries = true, .KnownMismatches = known, .CountVerifiedAsProgress = true};
                return engine->SyncToManifest(target, options, progress.get(), token);
            };
            const bool synchronised = co_await OnPool(std::move(sync));
            // A false result is raised as an exception so that it is reported like other failures
            // and the release is not recorded as installed.
            if (!synchronised) {
                throw InvalidOperationError("Failed to synchronize game files to target manifest.");
            }

            // A folder that already held client files keeps whatever settings came with them.
            if (freshEmptyFolder) {
                TryEnsureDefaultSystemSettings(installPath, true);
            }
            // This clears the cached release; target is a separate copy and remains usable for the
            // record below.
            DropIntegrityTarget();
            ClearTransferPause();
            // The release the folder was brought to: the version the start-up check saw may be
            // missing or older by now.
            RecordInstalledRelease(target.Version(), target.totalFiles, target.totalSize, BuildIdOf(target));

            SetStatusText(
                QString::fromStdString("Download complete! (" + FormatElapsed(OperationElapsed()) + ")"));
            SetProgressPercent(100);
            SetFileProgressPercent(100);
            Logger::Info("Game download complete via manifest sync");
            // Done after the release is recorded; the function logs its own failures, so a
            // shortcut that cannot be made does not send a finished install to the handler below.
            CreateInstallShortcuts(services_);
            emit hasUpdatesChanged();
            emit primaryActionTextChanged();
        }
    } catch (...) {
        // C++ does not allow co_await inside a handler, and the error message below is awaited, so
        // the exception is carried out of the block.
        failure = std::current_exception();
    }

    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            // The player's own stop; a paused install keeps what it downloaded for Resume.
            if (transferPaused_) {
                SetStatusText(QStringLiteral("Installation paused"));
                Logger::Warning("Installation paused by user; downloaded files will be reused");
            } else {
                SetStatusText(QStringLiteral("Installation cancelled"));
                Logger::Warning("Installation cancelled by user");
            }
        } else {
            // A failure is not a pause, so the mark is removed here as it is after a success; the
            // paused branch above leaves it set.
            ClearTransferPause();
            std::string message = "The installation did not finish.\n\n" +
                                  ReportOperationFailure(failure, "INS", "game-download", "INSTALL");
            Task<> shown = ShowErrorAsync(std::move(message));
            co_await std::move(shown);
        }
    }
    // Every way out of the try block leads here, after the error message if there was one. A
    // co_return added between BeginTransferOperation and this call would leave the operation
    // unfinished.
    FinishTransferOperation(true, true, true, true);
}

}  // namespace QuendaLauncher
