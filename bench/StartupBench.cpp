// startup_window: a start of the launcher, from the process's start to the first painted frame of
// its main window with every picture of the window decoded, against a minimal Qt Quick window
// started the same way. Each run is a new process of this program, started and timed from here;
// it prints one line when its frame is on the screen and ends. The launcher's runs share one set
// of user folders, so that every run after the first is a start of a launcher that ran before.
//
//   bench_startup                     the comparison (9 interleaved pairs; BENCH_PAIRS for more)
//   bench_startup --run launcher|window   one run, as the comparison starts it

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <QByteArray>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "QuendaLauncher/App.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Program.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPaintedLine = "painted";

// Whether any picture of the window is still being loaded or decoded.
bool AnyPictureLoading(QQuickItem* item) {
    if (item->inherits("QQuickImageBase") && item->property("status").toInt() == 2 /* Loading */) {
        return true;
    }
    const auto children = item->childItems();
    for (QQuickItem* child : children) {
        if (AnyPictureLoading(child)) {
            return true;
        }
    }
    return false;
}

// Prints the painted line once the window has shown a frame that held every picture decoded,
// and ends the process at once: what follows the frame is not part of the start.
void ReportFirstCompleteFrame(QQuickWindow* window) {
    auto complete = std::make_shared<std::atomic<bool>>(false);
    // The scene is synchronised while the UI thread waits: the pictures' state is the frame's.
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window,
        [window, complete] { complete->store(!AnyPictureLoading(window->contentItem())); },
        Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [complete] {
            if (complete->load()) {
                std::fwrite(kPaintedLine.data(), 1, kPaintedLine.size(), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
                std::_Exit(0);
            }
            // A picture was still loading: the next frame shows it.
        },
        Qt::DirectConnection);
    window->update();
}

int RunLauncher(int argc, char** argv) {
    using namespace QuendaLauncher;
    const auto application = Program::BuildApp(argc, argv);
    LauncherServices services(IClock::System(), LauncherServices::ProductionOptions());
    App app(services);
    if (app.Start() != App::StartOutcome::MainWindowOpen || app.MainWindow() == nullptr) {
        std::fputs("the launcher's main window did not open\n", stderr);
        return 1;
    }
    ReportFirstCompleteFrame(app.MainWindow());
    return QGuiApplication::exec();
}

int RunMinimalWindow(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(
        QByteArrayLiteral("import QtQuick\nWindow { width: 640; height: 480; visible: true; "
                          "color: \"#14181D\" }"));
    const auto roots = engine.rootObjects();
    auto* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.constFirst());
    if (window == nullptr) {
        std::fputs("the minimal window did not open\n", stderr);
        return 1;
    }
    ReportFirstCompleteFrame(window);
    return QGuiApplication::exec();
}

struct Child {
    double Seconds = 0;
    double CpuSeconds = 0;
};

// Starts one run and times it until its painted line; its processor time is taken once it ended.
Child TimeRun(const fs::path& program, const char* side) {
    int output[2];
    if (::pipe(output) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const double cpuBefore = Bench::CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execl(program.c_str(), program.c_str(), "--run", side, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(output[1]);
    std::string read;
    char buffer[64];
    for (ssize_t got;
         read.find('\n') == std::string::npos && (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        read.append(buffer, static_cast<std::size_t>(got));
    }
    const auto painted = Clock::now();
    ::close(output[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (read.rfind(kPaintedLine, 0) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(
            fmt::format("the {} run did not paint its window (status {})", side, status));
    }
    return {std::chrono::duration<double>(painted - start).count(),
            Bench::CpuSeconds(RUSAGE_CHILDREN) - cpuBefore};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--run") {
        const std::string_view side = argv[2];
        return side == "launcher" ? RunLauncher(argc, argv) : RunMinimalWindow(argc, argv);
    }

    const fs::path scratch = Bench::ScratchDirectory();
    for (const char* folder : {"data", "config", "tmp", "runtime", "home"}) {
        fs::create_directories(scratch / folder);
    }
    // The session's runtime folder is private, as the desktop makes it.
    fs::permissions(scratch / "runtime", fs::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "runtime").c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const fs::path self = fs::canonical("/proc/self/exe");

    // One start of each, untimed: the launcher's first start makes its data folder.
    TimeRun(self, "launcher");
    TimeRun(self, "window");

    int pairs = 9;
    if (const char* wanted = std::getenv("BENCH_PAIRS"); wanted != nullptr && std::atoi(wanted) > pairs) {
        pairs = std::atoi(wanted);
    }
    Bench::PairTimes times;
    for (int pair = 0; pair < pairs; ++pair) {
        const bool oursFirst = pair % 2 == 0;
        const Child first = TimeRun(self, oursFirst ? "launcher" : "window");
        const Child second = TimeRun(self, oursFirst ? "window" : "launcher");
        const Child& ours = oursFirst ? first : second;
        const Child& baseline = oursFirst ? second : first;
        times.Ours.push_back(ours.Seconds);
        times.Baseline.push_back(baseline.Seconds);
        times.OursCpu += ours.CpuSeconds / pairs;
        times.BaselineCpu += baseline.CpuSeconds / pairs;
    }
    Bench::PrintPairs("startup_window", times, false);
    std::vector<double> sorted = times.Ours;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "startup_window: the launcher's median start to its first complete frame %.0f ms "
        "(goal: ratio at most 2.0 and under 300 ms)\n",
        sorted[sorted.size() / 2] * 1000);
    return 0;
}
