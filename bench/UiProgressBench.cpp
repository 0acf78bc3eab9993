// The main view's progress under load: the main view model shown in an offscreen window while a
// fake engine reports DualProgress from 4 threads at 1 report per millisecond each, against the
// same window and operation with no reports. Prints how many reports reached the view model, how
// much the resident memory grew, and the UI thread's event-loop lag as a 16 ms probe timer sees
// it (p50 and p99), then "ratio ui_lag_p99 <median over the pairs of the probe's p99 interval with
// reports / without>".
//
// Usage: bench_ui_progress [seconds per window, 10] (BENCH_PAIRS=<n>: pairs, 9 by default)

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "BenchSupport.h"
#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/TaskbarProgress.h"
#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Shell/LauncherShellService.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/GameServiceMocks.h"

using namespace QuendaLauncher;
using namespace std::chrono_literals;

namespace {

// Together the threads aim at 4,000 reports a second, or 40,000 in a window of 10 seconds.
constexpr int ReporterThreads = 4;
// The lag arithmetic takes count() as milliseconds, so this constant has to keep that unit.
constexpr auto ProbeInterval = 16ms;

// The callback is dropped without being called, so no server status reaches the view model in the
// middle of a measurement.
class NoStatus final : public IServerStatusService {
public:
    void Start(const ServerProfile&, std::function<void(bool)>, std::stop_token) override {}
};

// The window: a few of the main view's texts and its progress bar, bound to the view model.
constexpr const char* WindowQml = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 640; height: 480; visible: true
    Column {
        Text { text: mainViewModel.statusText }
        Text { text: mainViewModel.patcherOperationText + " " + mainViewModel.patcherTaskIcon }
        Text { text: mainViewModel.patcherCurrentItemText }
        Text { text: mainViewModel.patcherSpeedText + " " + mainViewModel.patcherEtaText }
        Text { text: mainViewModel.patcherRecentFilesText }
        Rectangle { height: 8; color: "steelblue"; width: 6 * mainViewModel.patcherProgressValue }
    }
}
)";

struct WindowResult {
    // The first two fields are filled by slots during the event loop, the last two after the
    // reporters have ended. The growth is a difference and can be negative when memory was given
    // back.
    std::vector<double> LagMs;  // interval of the probe beyond 16 ms, per tick
    int Deliveries = 0;
    int Reports = 0;
    double MemoryGrowthMiB = 0;
};

// Picks the nearest rank instead of interpolating, and takes its own copy because it sorts. For
// 625 ticks the 99th percentile is index 0.99 * 624 + 0.5 = 618.26, cut to 618, which leaves six
// larger values above it. With an even count the median is the upper of the two middle values.
double Percentile(std::vector<double> values, double fraction) {
    // Without this, size() - 1 would wrap around for an empty vector.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Runs one transfer operation from begin to finish on the shared model, with the reporter threads
// as the sole difference between the two sides. The event loop runs on the calling thread, so
// painting, the model's queued work and the probe compete for the same thread, and that
// competition is what the lag shows.
WindowResult RunWindow(MainViewModel& model, std::chrono::seconds length, bool report) {
    model.BeginTransferOperation(LauncherState::Downloading);
    const auto progress = model.CreateDualProgress();
    WindowResult result;
    const double memoryBefore = Bench::ResidentMebibytes();
    // Each applied report raises the download source once.
    const auto counted =
        QObject::connect(&model, &MainViewModel::downloadSourceTextChanged, [&] { ++result.Deliveries; });

    // Shared between the reporters and this thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    std::vector<std::thread> reporters;
    if (report) {
        for (int thread = 0; thread < ReporterThreads; ++thread) {
            // The thread number is copied because the loop variable changes; the rest is captured
            // by reference, so the threads have to be joined before this function returns.
            reporters.emplace_back([&, thread] {
                const std::int64_t total = 8LL * 1024 * 1024 * 1024;
                auto next = std::chrono::steady_clock::now();
                for (int n = 0; !stop.load(); ++n) {
                    DualProgress value;
                    value.Message =
                        fmt::format("Downloading game files: data/models/part_{:04}.pck", n % 2000);
                    value.CurrentFile = fmt::format("data/models/part_{:04}.pck", n % 2000);
                    // n is widened first: as an int, n * 512 * 1024 would overflow from n = 4096.
                    // At that n thread 0 reports 2 GiB, 25% of the total, while thread 1 reports
                    // 50%, so values from different threads jump about.
                    value.TransferredBytes = static_cast<std::int64_t>(n) * 512 * 1024 * (thread + 1);
                    value.TotalBytes = total;
                    value.OverallPercent = static_cast<int>(value.TransferredBytes * 100 / total);
                    value.FilePercent = n % 100;
                    value.DownloadingFromServer = true;
                    value.ActivePeers = thread;
                    progress->Report(value);
                    ++reports;
                    // The deadline moves by a fixed step instead of starting from now, so a thread
                    // that falls behind sends its next reports without sleeping until it has
                    // caught up.
                    next += 1ms;
                    std::this_thread::sleep_until(next);
                }
            });
        }
    }

    QElapsedTimer sinceTick;
    QTimer probe;
    // Qt's default coarse timer may be off by 5% of the interval, about 0.8 ms here, which would
    // blur the lag.
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(ProbeInterval);
    // Measures from the previous tick: 21.3 ms between ticks is recorded as 5.3 ms of lag, and a
    // tick that comes early, after 15.9 ms, as 0.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double elapsedMs = static_cast<double>(sinceTick.nsecsElapsed()) / 1e6;
        sinceTick.restart();
        result.LagMs.push_back(std::max(0.0, elapsedMs - static_cast<double>(ProbeInterval.count())));
    });
    QEventLoop loop;
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(length), &loop,
                       &QEventLoop::quit);
    // Started right before the probe, so that the first interval does not include the setup.
    sinceTick.start();
    probe.start();
    loop.exec();
    probe.stop();

    // The reporters are joined before the progress object is disposed, so none of them can report
    // to it afterwards, and the report count is final when it is read.
    stop = true;
    for (auto& reporter : reporters) {
        reporter.join();
    }
    progress->Dispose();
    // The slot refers to the local result, so it must not outlive this call. Disconnecting before
    // the operation is finished also keeps signals raised by the finish out of the deliveries.
    QObject::disconnect(counted);
    model.FinishTransferOperation(true, true, true, false);
    // Handles events still pending, so that they do not run inside the next window or after the
    // memory reading.
    QCoreApplication::processEvents();
    result.Reports = reports.load();
    result.MemoryGrowthMiB = Bench::ResidentMebibytes() - memoryBefore;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to happen before QGuiApplication is constructed, which is when the platform is chosen. A
    // platform set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 10);
    const char* pairsText = std::getenv("BENCH_PAIRS");
    // A value that is missing, zero, negative or not a number gives 9, so at least one pair runs
    // and the minimum and maximum at the end have an element to point to.
    const int pairs = pairsText != nullptr && std::atoi(pairsText) > 0 ? std::atoi(pairsText) : 9;
    QGuiApplication application(argc, argv);

    IClock& clock = IClock::System();
    // These objects are declared before the model, which is handed references and pointers to
    // them, and are therefore destroyed after it.
    ThreadPool pool(2);
    TimerQueue timers(clock);
    Dispatcher ui;
    AppConfiguration configuration;
    configuration.SetGameUpdateServers({"https://updates.example.test/_game"});
    LauncherActivity activity;
    Platform::TaskbarProgress taskbar;

    MainViewModelServices services;
    // The engine has nothing to do, and the game is installed.
    services.GameUpdates = std::make_shared<::testing::NiceMock<Testing::MockGameUpdateService>>();
    services.Settings = std::make_shared<Testing::FakeSettingsService>();
    services.Shell =
        std::make_shared<LauncherShellService>(taskbar, [] { return Platform::WindowHandle{1}; });
    // NiceMock keeps calls without an expectation quiet; the defaults set here give the same
    // installed state to every query.
    auto installed = std::make_shared<::testing::NiceMock<Testing::MockInstallationStates>>();
    ON_CALL(*installed, ResolveGamePath).WillByDefault(::testing::Return("/games/ridazar"));
    ON_CALL(*installed, GetManifestPath).WillByDefault(::testing::Return("/games/ridazar/game.manifest"));
    ON_CALL(*installed, LoadState)
        .WillByDefault(::testing::Return(
            GameInstallationState{"/games/ridazar", "/games/ridazar/game.manifest", true, 40, true}));
    services.InstallationStates = installed;
    services.ServerStatus = std::make_shared<NoStatus>();
    services.Configuration = &configuration;
    services.Activity = &activity;
    MainViewModel model(ViewModelContext{ui, pool, timers, {}}, std::move(services));
    model.SetState(LauncherState::Idle);

    QQmlEngine engine;
    // Set before the component is created, because the window's bindings look up this name as soon
    // as they are first evaluated.
    engine.rootContext()->setContextProperty(QStringLiteral("mainViewModel"), &model);
    QQmlComponent component(&engine);
    component.setData(WindowQml, QUrl(QStringLiteral("qrc:/bench/UiProgress.qml")));
    std::unique_ptr<QObject> window(component.create());
    if (!window) {
        std::fprintf(stderr, "%s\n", component.errorString().toStdString().c_str());
        return 1;
    }
    // Let the first frame go out before measuring.
    QEventLoop settle;
    QTimer::singleShot(500ms, &settle, &QEventLoop::quit);
    settle.exec();

    std::vector<double> p99Ratios;
    std::vector<double> withP50, withP99, withoutP50, withoutP99, deliveriesPerSecond, growth;
    for (int pair = 0; pair < pairs; ++pair) {
        // The side that goes first alternates, so that both meet the same machine.
        WindowResult with;
        WindowResult without;
        if (pair % 2 == 0) {
            with = RunWindow(model, length, true);
            without = RunWindow(model, length, false);
        } else {
            without = RunWindow(model, length, false);
            with = RunWindow(model, length, true);
        }
        const double interval = static_cast<double>(ProbeInterval.count());
        withP50.push_back(Percentile(with.LagMs, 0.5));
        withP99.push_back(Percentile(with.LagMs, 0.99));
        withoutP50.push_back(Percentile(without.LagMs, 0.5));
        withoutP99.push_back(Percentile(without.LagMs, 0.99));
        // The ratio is of whole intervals: a lag of 4 ms against none gives (16 + 4) / (16 + 0) =
        // 1.25.
        p99Ratios.push_back((interval + withP99.back()) / (interval + withoutP99.back()));
        deliveriesPerSecond.push_back(with.Deliveries / static_cast<double>(length.count()));
        growth.push_back(with.MemoryGrowthMiB);
        std::printf(
            "pair %d: reports %d deliveries %d (%.1f/s) memory %+0.2f MiB lag p50 %.2f ms p99 %.2f ms; "
            "without reports: deliveries %d lag p50 %.2f ms p99 %.2f ms\n",
            pair + 1, with.Reports, with.Deliveries, deliveriesPerSecond.back(), with.MemoryGrowthMiB,
            withP50.back(), withP99.back(), without.Deliveries, withoutP50.back(), withoutP99.back());
        std::fflush(stdout);
    }
    const auto median = [](std::vector<double> values) { return Percentile(std::move(values), 0.5); };
    std::printf("deliveries %.0f per %llds window (%.1f/s) with %d threads reporting every 1 ms\n",
                median(deliveriesPerSecond) * static_cast<double>(length.count()),
                static_cast<long long>(length.count()), median(deliveriesPerSecond), ReporterThreads);
    std::printf("memory growth %.2f MiB per window (median), %.2f MiB at most\n", median(growth),
                *std::max_element(growth.begin(), growth.end()));
    std::printf(
        "ui lag with reports p50 %.2f ms p99 %.2f ms; without p50 %.2f ms p99 %.2f ms (medians of %d pairs; "
        "goal p99 under 16 ms)\n",
        median(withP50), median(withP99), median(withoutP50), median(withoutP99), pairs);
    // The ratio compares the probe's p99 intervals (16 ms plus the lag), which stay defined when
    // the idle window has no lag at all.
    std::printf("ratio ui_lag_p99 %.3f %.4fs %.4fs min %.3f max %.3f pairs %d load %s\n", median(p99Ratios),
                median(withP99) / 1000, median(withoutP99) / 1000,
                *std::min_element(p99Ratios.begin(), p99Ratios.end()),
                *std::max_element(p99Ratios.begin(), p99Ratios.end()), pairs, Bench::LoadAverages().c_str());
    // Destroyed while the engine and the model that its bindings read are still alive.
    window.reset();
    return 0;
}
