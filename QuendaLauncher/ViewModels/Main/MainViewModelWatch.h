#pragma once
// What the main view model keeps while it watches one started game client to its end.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "QuendaLauncher/Platform/ProcessHandle.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapContext.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

struct MainViewModel::GameWatch {
    explicit GameWatch(Platform::ProcessHandle process) : Process(std::move(process)) {}

    Platform::ProcessHandle Process;
    // The program that was started (the runner, when there is one): its exit-code file holds the
    // client's whole code.
    std::filesystem::path Image;
    std::filesystem::path ExecutablePath;
    std::string Mode;
    std::filesystem::path GameFolder;
    std::shared_ptr<GameLaunchBootstrapContext> Context;
    Guid LaunchId;
    std::optional<SavedAccountEntry> Account;
    GameProcessCounts CountsBefore;
    GameProcessCounts CountsAfterStart;
    // The launcher's time just before the start, replaced by the process's own start time when
    // that can be read.
    std::chrono::system_clock::time_point PreStart;
    std::chrono::system_clock::time_point StartTime;
    bool StartTimeFromProcess = false;
    int Handoffs = 0;

    std::promise<void> Done;
    std::shared_future<void> Finished = Done.get_future().share();
};

}  // namespace QuendaLauncher
