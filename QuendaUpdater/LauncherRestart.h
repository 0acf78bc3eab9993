#pragma once
// Everything after the launcher's files are in place: start the new launcher and watch it, run
// its installation refresh and clean up; or, when the new build does not stay up, put the old
// files back, record the build as blocked, park the update channel and start the previous
// launcher again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaUpdater/UpdaterLog.h"

namespace QuendaUpdater {

// How long the new launcher must stay up (or end with code 0) to count as started.
inline constexpr std::chrono::seconds HealthCheckWindow{5};
// How long the installation refresh may take. It runs after the new launcher is confirmed, so
// neither its failure nor its time-out undoes the update: the launcher refreshes again later.
inline constexpr std::chrono::seconds RefreshTimeLimit{120};
inline constexpr std::string_view RefreshOption = "--refresh-installation";

// The answer of the health check.
struct LaunchResult {
    bool Started = false;
    // The Windows code of a start that the system refused, else 0.
    std::int32_t BlockedError = 0;
    // The exit code when the process ended during the watch.
    std::optional<std::int32_t> ExitCode;

    bool operator==(const LaunchResult&) const = default;
};

// What became of the previous launcher's files after the new one did not stay up.
enum class OldTreeState { NotRestored, Restored, RestoreFailed };

// The new launcher did not stay up. Carries the code the health check found and whether the old
// files were put back, so the failure path neither restores twice nor promises a restore that
// failed.
class LauncherBlockedError : public QuendaLauncher::LauncherError {
public:
    LauncherBlockedError(std::int32_t win32Code, std::optional<std::int32_t> exitCode);
    std::string_view TypeName() const override { return "LauncherBlockedException"; }
    std::string_view TypeNamespace() const override { return "QuendaUpdater"; }
    std::int32_t Win32Code() const { return win32Code_; }
    OldTreeState OldTree() const { return oldTree_; }
    void SetOldTree(OldTreeState state) { oldTree_ = state; }

private:
    std::int32_t win32Code_;
    OldTreeState oldTree_ = OldTreeState::NotRestored;
};

struct RestartRequest {
    std::filesystem::path TargetPath;  // the installed executable, where the previous one is restored
    std::filesystem::path LaunchPath;  // where the new executable was put
    std::filesystem::path BackupPath;
    std::string RelaunchArgs;  // one argument string, split as Windows splits a command line
    std::optional<std::string> BlockedBuildId;
    // Puts the previous executable and files back; raises when it cannot.
    std::function<void()> RestoreOldTree;
    // Discards what was kept for a restore once the new launcher is confirmed; may be empty.
    std::function<void()> DiscardRollback;
};

struct RestartContext {
    UpdaterLog& Log;
    QuendaLauncher::IClock& Clock;
    QuendaLauncher::Platform::IProcessStarter& Starter;
    // Opens a started child for watching; ProcessHandle::OpenChild when empty (tests stand in
    // for a system that gives no process handle).
    std::function<std::optional<QuendaLauncher::Platform::ProcessHandle>(std::int32_t processId)> OpenChild;
};

// Answers 0 when the new launcher runs (whatever its refresh and clean-up did), 2 when it did not
// stay up and the previous launcher was started again. Raises LauncherBlockedError when the old
// files could not be restored or the previous launcher could not be started.
int RestartAndWatch(const RestartRequest& request, const RestartContext& context);

// The hint of the failure message once the old files were restored or their restore failed;
// nothing when no restore was tried.
std::optional<std::string> RestoreHint(OldTreeState oldTree, const std::filesystem::path& targetPath,
                                       std::string_view siteAddress);

// Starts the launcher and watches it for HealthCheckWindow; never raises.
LaunchResult LaunchAndVerify(const std::filesystem::path& path, const std::string& arguments,
                             const RestartContext& context);

// False only for a known exit code 0.
bool IsStartupFailure(std::optional<std::int32_t> exitCode);
std::string DescribeStartFailure(std::int32_t code, std::optional<std::int32_t> exitCode);

// Records the block, parks the channel and starts the previous launcher at targetPath; whether it
// started. Never raises.
bool TryRecoverFromBlock(const std::filesystem::path& targetPath, const std::optional<std::string>& buildId,
                         std::int32_t code, const std::string& arguments, const RestartContext& context);

// Splits an argument string as Windows does: white space separates, double quotes group, and
// backslashes escape only the quotes they precede.
std::vector<std::string> SplitArgumentString(std::string_view text);

}  // namespace QuendaUpdater
