#pragma once
// A player's machine for the launcher setup tests: the user's folders and registry hive in a
// temporary folder, a launcher package to install from, and a process starter that records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Services/Install/LauncherInstallationWorkflow.h"
#include "fixtures/ScopedEnvironment.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {

// Records each start; answers with the next scripted outcome (a process id, or a failure).
class RecordingStarter final : public Platform::IProcessStarter {
public:
    std::function<std::int32_t(const Platform::ProcessStartInfo&)> Outcome = [](const auto&) { return 4711; };

    std::int32_t Start(const Platform::ProcessStartInfo& info) override {
        {
            std::lock_guard lock(mutex_);
            starts_.push_back(info);
        }
        return Outcome(info);
    }
    std::vector<Platform::ProcessStartInfo> Starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Platform::ProcessStartInfo> starts_;
};

class LauncherInstallTestBed {
public:
    LauncherInstallTestBed() {
        WriteText(package / "tarnesk.exe", "launcher program");
        WriteText(package / "TarneskUpdater.exe", "updater program");
        WriteText(package / "Tarnesk.ico", "icon");
        WriteText(package / "lang" / "ru.json", "{}");
    }

    // A workflow that runs as the program at executable.
    LauncherInstallationWorkflow Workflow(const std::filesystem::path& executable,
                                          std::string version = "1.4.0") {
        LauncherInstallationSettings settings;
        settings.ExecutablePath = executable;
        settings.LauncherVersion = std::move(version);
        settings.Publisher = "tarnesk.com";
        settings.ProcessId = 4242;
        settings.Starter = &starter;
        return LauncherInstallationWorkflow(std::move(settings));
    }
    // A launcher folder that passes for installed.
    std::filesystem::path InstalledLauncher(const std::filesystem::path& folder) {
        WriteText(folder / "tarnesk.exe", "launcher program");
        WriteText(folder / "TarneskUpdater.exe", "updater program");
        WriteText(folder / ".installed", "");
        return folder;
    }

    TempDirectory disk;
    Platform::ScopedKnownFolderRoot user{disk / "user"};
    ScopedEnvironment home{"HOME", (disk / "home").c_str()};
    std::filesystem::path package = disk / "package";
    std::filesystem::path desktop = disk / "home" / "Desktop";
    std::filesystem::path programs = disk / "user" / "local" / "applications";
    RecordingStarter starter;
};

}  // namespace QuendaLauncher::Testing
