#pragma once
// Hands a staged launcher build to the updater program and ends the launcher: a pre-flight that
// proves every file the updater must replace can be replaced, the updater started directly with
// its arguments, the record of a build that an application-control policy refused, and the
// removal of the staging folder at the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/ProcessStart.h"

namespace QuendaLauncher {

struct LauncherUpdateHandOverSettings {
    std::filesystem::path ExecutablePath;  // the running launcher
    std::filesystem::path LauncherFolder;
    std::filesystem::path StagingFolder;
    // Names the site to reinstall from in failure texts.
    std::string SiteAddress;
    // Keeps a refused build (staged "version+build") from being offered again for a day;
    // LauncherUpdateBlock::Record when empty.
    std::function<void(const std::filesystem::path& launcherFolder, const std::string& identity,
                       std::int32_t code)>
        RecordBlock;
    // Ends the launcher with the exit code, running the normal exit handlers; std::exit when empty.
    std::function<void(int exitCode)> ExitProcess;
};

class LauncherUpdateHandOver {
public:
    static constexpr std::string_view ExecutableName = "tarnesk.exe";
    static constexpr std::string_view OlderExecutableName = "launcher.exe";
    static constexpr std::string_view UpdaterName = "TarneskUpdater.exe";

    LauncherUpdateHandOver(LauncherUpdateHandOverSettings settings, Platform::IProcessStarter& starter,
                           IClock& clock);

    // Pre-flight, then the updater; does not return when the updater starts (the launcher ends
    // with exit code 0). False with the player's text in lastError otherwise, also for a staging
    // without its completion marker ("buildid.txt"); never raises.
    bool ApplyUpdateAndRestart(std::string& lastError);
    // The same without the pre-flight.
    bool ApplyUpdateWithUpdater(std::string& lastError);

    // Raises the first reason (AccessDeniedError, IoError, NotFoundError with the player's text)
    // why the updater could not replace the installed files with the staged ones. Changes no file.
    static void EnsureUpdateTargetsWritable(const std::filesystem::path& stagingFolder,
                                            const std::filesystem::path& executablePath);

    // Records the staged build as refused with the Windows code; failures are only logged.
    void RecordBlockedDownload(std::int32_t code);
    // Removes the staging folder that an earlier run left; failures are only logged.
    void CleanupOldVersion();

    // "tarnesk.exe" in the staging folder, or "launcher.exe" there when the former is absent.
    std::filesystem::path GetStagedExecutablePath() const;
    // The updater that came with the build, then the installed one; only those that exist.
    std::vector<std::filesystem::path> UpdaterCandidates() const;
    // --pid <id> --source <staged executable> --target <running executable>, one argument each.
    std::vector<std::string> UpdaterArguments() const;

private:
    // Whether the staging holds a complete build: its executable and the completion marker
    // written after its last file; otherwise false with the player's text.
    bool StagingComplete(std::string& lastError) const;

    LauncherUpdateHandOverSettings settings_;
    Platform::IProcessStarter& starter_;
    IClock& clock_;
};

}  // namespace QuendaLauncher
