#pragma once
// The real first-run installation window over a view model, built by its own factory in a harness
// engine, and the application around it as a test records it: the exit question goes to the
// dialogs given, a shutdown request is counted and marks the application as exiting.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "QuendaLauncher/ViewModels/Install/GameInstallViewModel.h"
#include "QuendaLauncher/Views/GameInstallWindow.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher::Testing {

// exiting and shutdowns outlive the window.
inline GameInstallWindowHost RecordingGameInstallHost(bool& exiting, int& shutdowns,
                                                      std::shared_ptr<IMessageDialogs> dialogs) {
    GameInstallWindowHost host;
    host.IsExiting = [&exiting] { return exiting; };
    host.RequestShutdown = [&exiting, &shutdowns] {
        ++shutdowns;
        exiting = true;
    };
    host.Dialogs = std::move(dialogs);
    return host;
}

// Opens the window over the model, which outlives it; the window starts the model's preparation
// once it has opened.
inline std::unique_ptr<QuickWindowHarness> OpenGameInstallWindow(GameInstallViewModel& model,
                                                                 GameInstallWindowHost host) {
    GameInstallViewModel* shown = &model;
    auto window = std::make_unique<QuickWindowHarness>([shown, &host](QQmlEngine& engine) {
        return GameInstallWindow::Create(engine, shown, std::move(host));
    });
    EXPECT_TRUE(window->Error().isEmpty()) << window->Error().toStdString();
    return window;
}

}  // namespace QuendaLauncher::Testing
