// The game update from the installed release to the one the service publishes: the plan of
// releases to apply and the flow that applies them one at a time, recording each in
// game.manifest so that a stopped update goes on from the last release it reached.

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace {

using Plan = std::vector<ChunkManifest>;

// An empty install path becomes no value, so ResolveGamePath receives the absence of a path
// instead of an empty string.
std::optional<std::string> ExplicitPath(const QString& path) {
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

const char* TrueFalse(bool value) {
    return value ? "True" : "False";
}

// Each release after the installed one, as long as each delta applies to the release before it.
std::optional<Plan> SequentialPlan(IGameUpdateService& engine, std::int32_t localVersion,
                                   std::int32_t serverVersion, const ChunkManifest& target,
                                   const std::stop_token& token) {
    // Holds the release the next delta must build on, starting at the installed one. With local 5
    // and server 8 the loop fetches 6, 7 and 8 and expects bases 5, 6 and 7 in turn. When the
    // server is not ahead of the local release the loop does not run and the result is an empty
    // plan, which is different from nullopt: nullopt means the chain is broken.
    Plan plan;
    std::int32_t expectedBase = localVersion;
    for (std::int32_t version = localVersion + 1; version <= serverVersion; ++version) {
        // Each pass may ask the service for a manifest, so a stop is honoured between requests and
        // leaves by exception, not as a missing plan.
        ThrowIfStopRequested(token);
        // The caller already holds the target's manifest, so the last step is copied from it and
        // only the releases in between are fetched.
        std::optional<ChunkManifest> manifest = version == target.version
                                                    ? std::optional<ChunkManifest>(target)
                                                    : engine.GetManifest(version, token);
        // One gap is enough to give up the whole plan, because the deltas after it would have
        // nothing to apply to.
        if (!manifest) {
            Logger::Warning(fmt::format("Step-by-step game update plan missing manifest v{}", version));
            return std::nullopt;
        }
        if (manifest->version != version) {
            Logger::Warning(
                fmt::format("Step-by-step game update plan expected manifest v{}, but server returned v{}",
                            version, manifest->version));
            return std::nullopt;
        }
        // Only a delta that names a positive base is checked. A full manifest may stand anywhere
        // in the chain, since it does not depend on the release before it, and a delta with base 0
        // is accepted as it is. For example, v7 with base 5 is refused when v6 was the step before
        // it.
        if (manifest->isDelta && manifest->baseVersion > 0 && manifest->baseVersion != expectedBase) {
            Logger::Warning(fmt::format(
                "Step-by-step game update plan broken at v{}: expected base v{}, manifest base v{}",
                manifest->version, expectedBase, manifest->baseVersion));
            return std::nullopt;
        }
        expectedBase = manifest->version;
        // The version is copied into expectedBase before this move, because the manifest is not to
        // be read afterwards.
        plan.push_back(std::move(*manifest));
    }
    return plan;
}

// Chooses among three plans: the target alone when it fits the installed release, the chain of
// releases when it does not, and the current full manifest when no chain can be built. A plan that
// is returned has at least one step; if even the last choice is unusable, this throws.
Plan UpdatePlan(IGameUpdateService& engine, std::int32_t localVersion, std::int32_t serverVersion,
                const ChunkManifest& target, const std::stop_token& token) {
    if (!MainViewModel::RequiresSequentialUpdatePlan(localVersion, target)) {
        return {target};
    }
    Logger::Info(fmt::format(
        "Target game update v{} expects v{}; local client is v{}, building step-by-step update plan",
        target.version, target.baseVersion, localVersion));
    std::optional<Plan> sequential = SequentialPlan(engine, localVersion, serverVersion, target, token);
    // An empty chain is treated like a broken one, since returning it would let the update run no
    // step and still report success.
    if (sequential && !sequential->empty()) {
        return std::move(*sequential);
    }
    Logger::Warning(
        "Step-by-step game update plan is unavailable; synchronizing directly to current client manifest");
    std::optional<ChunkManifest> current = engine.GetCurrentManifest(token, nullptr);
    if (!current) {
        throw InvalidOperationError("Current manifest not available from server.");
    }
    // The fallback is used when the installed release cannot serve as a known base, so only a
    // manifest that describes the whole client will do.
    if (current->isDelta) {
        throw InvalidOperationError("Current manifest is not a full client state.");
    }
    return {std::move(*current)};
}

}  // namespace

// True only when a delta names a base other than the installed release. With local 5, a delta on
// base 7 gives true, while a delta on base 5 or a full manifest gives false. A local version of 0
// or less gives false as well, because there is no installed release to build a chain from.
bool MainViewModel::RequiresSequentialUpdatePlan(std::int32_t localVersion, const ChunkManifest& manifest) {
    return localVersion > 0 && manifest.isDelta && manifest.baseVersion > 0 &&
           manifest.baseVersion != localVersion;
}

Task<std::vector<ChunkManifest>> MainViewModel::BuildUpdatePlanAsync(std::int32_t localVersion,
                                                                     std::int32_t serverVersion,
                                                                     ChunkManifest target,
                                                                     std::stop_token token) {
    // The job owns copies of everything it uses, so on the pool it reads nothing from the view
    // model.
    auto plan = [engine = services_.GameUpdates, localVersion, serverVersion, target = std::move(target),
                 token] { return UpdatePlan(*engine, localVersion, serverVersion, target, token); };
    co_return co_await OnPool(std::move(plan));
}

// Unlike BuildUpdatePlanAsync, this has no fallback: the caller gets nullopt for a broken chain
// and an empty list when there is no release after localVersion.
Task<std::optional<std::vector<ChunkManifest>>> MainViewModel::TryBuildSequentialUpdatePlanAsync(
    std::int32_t localVersion, std::int32_t serverVersion, ChunkManifest target, std::stop_token token) {
    auto plan = [engine = services_.GameUpdates, localVersion, serverVersion, target = std::move(target),
                 token] { return SequentialPlan(*engine, localVersion, serverVersion, target, token); };
    co_return co_await OnPool(std::move(plan));
}

// Runs one update from start to end: check the folder, settle the server version, fetch the
// target, plan, then synchronize and record step by step. Failures and cancellation both arrive as
// exceptions in the outer catch, and the part after it turns them into status, log and dialog.
Task<> MainViewModel::UpdateAsync() {
    if (State() != LauncherState::Idle || !HasUpdates()) {
        co_return;
    }
    BeginTransferOperation(LauncherState::Updating);
    const std::shared_ptr<CancellationSource> operation = StartOperationCancellation();
    const std::stop_token token = operation->Token();
    // Turns a cancellation into an exception, so that it takes the same way out as one thrown by a
    // service. It is called after awaits, because the player may cancel while the coroutine is
    // suspended.
    const auto stopIfCancelled = [&operation] {
        if (operation->IsCancelled()) {
            throw CancelledError();
        }
    };

    // The exception is kept for later because a coroutine cannot co_await inside a catch handler,
    // and the error dialog has to be awaited.
    bool finished = false;
    std::exception_ptr failure;
    try {
        const std::filesystem::path gameFolder =
            services_.InstallationStates->ResolveGamePath(ExplicitPath(installPath_));
        // A refusal throws nothing: the block is skipped, and finished stays false with no failure
        // stored, which is how it is recognised below.
        if (co_await EnsureInstallationAccessAsync(gameFolder, false)) {
            stopIfCancelled();
            const std::shared_ptr<ThrottledProgress<DualProgress>> progress = CreateDualProgress();
            SetStatusText(QStringLiteral("Downloading update information…"));
            SetProgressDetailText(StatusText());

            // The served release may have moved on since the version check; failing to tell
            // keeps the known one, unless the player stopped the update meanwhile.
            if (const auto versions = services_.GameVersions) {
                auto recheck = [versions, token] { return versions->GetServerVersion(token); };
                try {
                    const std::int32_t served = co_await OnPool(std::move(recheck));
                    // A version of 0 or less is not taken as an answer and leaves the known one.
                    // This has to be settled before the target is fetched, since both the fetch
                    // and the plan read ServerVersion().
                    if (served > 0 && served != ServerVersion()) {
                        Logger::Info(fmt::format("Update target moved on the server: v{} -> v{}",
                                                 ServerVersion(), served));
                        SetServerVersion(served);
                    }
                } catch (const std::exception& error) {
                    // A stop must reach the outer catch; otherwise it would be logged as a failed
                    // check and the flow would go on.
                    if (IsOperationCancellation(std::current_exception(), operation)) {
                        throw;
                    }
                    Logger::Warning(std::string("Could not re-check the server version before updating: ") +
                                    error.what());
                }
            }
            Logger::Info(
                fmt::format("Starting update: local v{} → server v{}", LocalVersion(), ServerVersion()));

            const std::shared_ptr<IGameUpdateService> engine = services_.GameUpdates;
            // The version is read here, before the job goes to the pool, so the job works with a
            // fixed number.
            auto fetchTarget = [engine, version = ServerVersion(), token] {
                return engine->GetManifest(version, token);
            };
            std::optional<ChunkManifest> target = co_await OnPool(std::move(fetchTarget));
            stopIfCancelled();
            if (!target) {
                throw InvalidOperationError("Target manifest not available from server.");
            }

            SetStatusText(QStringLiteral("Planning the game update…"));
            SetProgressDetailText(StatusText());
            Task<Plan> planning = BuildUpdatePlanAsync(LocalVersion(), ServerVersion(), *target, token);
            const Plan plan = co_await std::move(planning);
            stopIfCancelled();

            const std::size_t steps = plan.size();
            for (std::size_t index = 0; index < steps; ++index) {
                const ChunkManifest& step = plan[index];
                stopIfCancelled();
                SetStatusText(QString::fromStdString(
                    steps == 1 ? fmt::format("Updating to v{}...", step.version)
                               : fmt::format("Updating to v{} ({}/{})...", step.version, index + 1, steps)));
                Logger::Info(fmt::format("Starting update step {}/{}: v{} -> v{}, delta={}, base={}",
                                         index + 1, steps, LocalVersion(), step.version,
                                         TrueFalse(step.isDelta), step.baseVersion));
                // The step is captured by reference, which holds because plan lives in this
                // coroutine and the job is awaited before the loop moves on. The captured progress
                // pointer keeps the object behind progress.get() alive during the call.
                auto sync = [engine, &step, progress, token] {
                    return engine->SyncToManifest(step, {.RemoveObsoleteEntries = true}, progress.get(),
                                                  token);
                };
                const bool synced = co_await OnPool(std::move(sync));
                // Cancellation is tested before the result, so that a false returned because of a
                // stop counts as cancelled and not as a failed synchronization.
                stopIfCancelled();
                if (!synced) {
                    throw InvalidOperationError(
                        fmt::format("Failed to synchronize game files to v{}.", step.version));
                }
                // The engine reads the installed release from this record when it applies the
                // next delta, and a later run plans from it: a record that was not written ends
                // the update here.
                RecordInstalledRelease(
                    step.version, step.totalFiles, step.totalSize,
                    step.BuildId().empty() ? std::nullopt : std::optional<std::string>(step.BuildId()));
            }

            DualProgress finishing;
            finishing.Message = "Finishing the game update…";
            finishing.Phase = DualProgress::PhaseInstalling;
            finishing.IsIndeterminate = true;
            progress->Report(finishing);
            // By now every step is recorded. The result of the icon sync is discarded and does not
            // decide the outcome, but an exception from it would still end in the catch below.
            Task<GuildIconSyncResult> icons = SyncGuildIconsAsync("game-update");
            (void)co_await std::move(icons);

            DropIntegrityTarget();
            SetTotalDownloadSize(0);
            ClearTransferPause();
            SetStatusText(
                QString::fromStdString("Update completed! (" + FormatElapsed(OperationElapsed()) + ")"));
            SetProgressPercent(100);
            SetFileProgressPercent(100);
            emit hasUpdatesChanged();
            emit totalDownloadSizeFormattedChanged();
            // Set last, so an exception from any earlier statement leaves it false.
            finished = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    bool paused = false;
    bool failed = !finished && !failure;  // the folder check refused, and said why
    std::optional<std::string> pendingError;
    if (failure) {
        if (IsOperationCancellation(failure, operation)) {
            // A pause also arrives as a cancellation, and only this flag tells the two apart. The
            // flag is left set here, while a real failure clears it.
            paused = transferPaused_;
            SetStatusText(paused ? QStringLiteral("Update paused") : QStringLiteral("Update cancelled"));
            Logger::Warning(paused ? "Update paused by user; downloaded data will be reused"
                                   : "Update cancelled by user");
        } else {
            failed = true;
            ClearTransferPause();
            SetLastOperationFailed(true);
            pendingError = "The update did not finish.\n\n" +
                           ReportOperationFailure(failure, "UPD", "game-update", "UPDATE GAME");
        }
    }
    // The last argument is true after success or a plain cancel, and false after a failure or a
    // pause.
    FinishTransferOperation(false, false, false, !failed && !paused);
    // The dialog is awaited only after the operation has been closed, so waiting for the player
    // does not hold the update open.
    if (pendingError) {
        Task<> shown = ShowErrorAsync(std::move(*pendingError));
        co_await std::move(shown);
    }
}

}  // namespace QuendaLauncher
