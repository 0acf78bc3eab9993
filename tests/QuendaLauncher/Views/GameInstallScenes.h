/*
 * Pairs screen names with functions that bring a scene to that screen. A function sets the
 * scripted workflow's handlers or the client check first, then starts the model, and where the
 * screen comes later it processes events until the model reports it. Handlers that should keep a
 * screen standing block on their stop token, so the model cannot move on by itself. Screens that
 * depend on time are reached by advancing the scene's test clock, not by waiting.
 */
#pragma once
// The first-run installation window in each of its screens, for the window gallery: each scene's
// view model runs over its own scripted workflow on its own test clock, driven to the screen
// before the window is made.

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "QuendaLauncher/ViewModels/Install/GameInstallBed.h"
#include "QuendaLauncher/Views/GameInstallWindow.h"

namespace QuendaLauncher::Testing {

struct GameInstallScene : GameInstallRig {
    // Stands in for the window's own part: the pictures need no clicks.
    QObject Host;

    // The outcome is dropped, a failure included, because the arrangements watch the model's state
    // instead.
    void Start() {
        std::move(Model().InitializeAsync()).Start([](std::exception_ptr) {});
    }
    // Gives up after ten seconds and drops the result, so a scene that misses its screen is still
    // handed back, in the state it reached.
    void WaitFor(const std::function<bool()>& condition) {
        ProcessEventsUntil(condition, std::chrono::seconds(10));
    }
    // Installations that wait for their stop; the scene reports through them.
    void HoldInstallations() {
        workflow->OnInstall = [](auto*, std::stop_token token) -> GameInstallationResult {
            WaitForStop(token);
            return {};
        };
    }
    // Reports once an installation has begun and can be paused, then waits until the model shows
    // the reported overall percent. That percent is the sign that the report arrived, so it has to
    // differ from the one shown before, or the last wait ends at once.
    void ReportAndShow(GameInstallationPhase phase, const DualProgress& progress) {
        WaitFor([&] { return workflow->Installs > 0 && Model().PauseCommand()->CanExecute(); });
        clock.Advance(std::chrono::seconds(1));
        workflow->Report(phase, progress);
        WaitFor([&] { return Model().ProgressPercent() == progress.OverallPercent; });
    }
};

inline DualProgress DownloadReport() {
    DualProgress progress;
    progress.OverallPercent = 42;
    progress.FilePercent = 76;
    progress.Message = "data/maps/north-reach.pck";
    progress.TransferredBytes = 5'420'000'000;
    progress.TotalBytes = 13'260'000'000;
    // The time left fits the other figures: 13.26 GB less 5.42 GB leaves 7.84 GB, which at 23.5
    // MB/s takes about 334 s, or 5 min 34 s.
    progress.BytesPerSecond = 23'500'000;
    progress.EtaText = "5 min 34 s";
    return progress;
}

inline std::vector<std::pair<QString, std::function<void(GameInstallScene&)>>> GameInstallArrangements() {
    using namespace std::chrono_literals;
    return {
        {"preparing",
         [](GameInstallScene& scene) {
             scene.workflow->OnPrepare = [](auto*, std::stop_token token) -> ChunkManifest {
                 WaitForStop(token);
                 return {};
             };
             scene.Start();
         }},
        {"checking",
         [](GameInstallScene& scene) {
             scene.HoldInstallations();
             scene.Start();
             DualProgress progress;
             progress.OverallPercent = 12;
             progress.FilePercent = 40;
             progress.Message = "Hashing: 5210/48211";
             scene.ReportAndShow(GameInstallationPhase::CheckingExistingFiles, progress);
         }},
        {"downloading",
         [](GameInstallScene& scene) {
             scene.HoldInstallations();
             scene.Start();
             scene.ReportAndShow(GameInstallationPhase::Downloading, DownloadReport());
         }},
        {"stalled",
         [](GameInstallScene& scene) {
             scene.HoldInstallations();
             scene.Start();
             scene.ReportAndShow(GameInstallationPhase::Downloading, DownloadReport());
             // No report follows the first one, so the 61 s pass without progress and the stall
             // text appears over the same download.
             scene.clock.Advance(61s);
             scene.WaitFor([&] { return !scene.Model().StallText().isEmpty(); });
         }},
        {"paused",
         [](GameInstallScene& scene) {
             scene.HoldInstallations();
             scene.Start();
             scene.ReportAndShow(GameInstallationPhase::Downloading, DownloadReport());
             // The held installation returns once pausing stops its token, which lets the model
             // settle in Paused.
             scene.Model().Pause();
             scene.WaitFor([&] { return scene.Model().ScreenState() == GameInstallScreenState::Paused; });
         }},
        {"failed-timeout",
         [](GameInstallScene& scene) {
             // The handler stays with the workflow after this function has returned, so it shares
             // ownership of the flag. The flag is atomic because the handler blocks on another
             // thread while this one processes events.
             auto asked = std::make_shared<std::atomic<bool>>(false);
             scene.workflow->OnPrepare = [asked](auto*, std::stop_token token) -> ChunkManifest {
                 *asked = true;
                 WaitForStop(token);
                 return {};
             };
             scene.Start();
             // The clock moves only after the preparation has been entered, so that the whole
             // timeout passes while it is running.
             scene.WaitFor([asked] { return asked->load(); });
             scene.clock.Advance(GameInstallViewModel::DefaultPreparationTimeout);
             scene.WaitFor([&] { return scene.Model().ScreenState() == GameInstallScreenState::Failed; });
         }},
        {"failed-client-running",
         [](GameInstallScene& scene) {
             // Set before the start, so that the model's check already meets the running client.
             // The process number in the text and in the list is the same.
             scene.clientCheck = {
                 GameClientProcessState::Running,
                 "Tarnesk is running from this folder (process 4242). Close it and try again.",
                 {4242}};
             scene.Start();
             scene.WaitFor([&] { return scene.Model().ScreenState() == GameInstallScreenState::Failed; });
         }},
        {"complete",
         [](GameInstallScene& scene) {
             scene.workflow->OnInstall = [&scene](auto*, std::stop_token) -> GameInstallationResult {
                 // The clock moves inside the installation, so the 64 minutes lie between its
                 // start and its end.
                 scene.clock.Advance(64min);
                 return scene.workflow->Result;
             };
             scene.Start();
             scene.WaitFor([&] { return scene.Model().ScreenState() == GameInstallScreenState::Complete; });
         }},
    };
}

}  // namespace QuendaLauncher::Testing
