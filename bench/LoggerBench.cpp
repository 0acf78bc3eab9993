// The log appends each entry synchronously: per line it checks the file's size (for the trim),
// opens the file for appending, writes the line and closes it, without fsync. Compares that with
// a plain loop doing the same per line (format the stamped line, open with O_APPEND, write,
// close), so the ratio shows what the log adds to the system calls it cannot avoid.
//   bench_logger [lines]   (or LOGGER_BENCH_LINES; 20000 by default)
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/Logger.h"

using namespace QuendaLauncher;

namespace {

constexpr const char* kMessage = "Downloaded chunk 0123456789abcdef of release 1.2.3";

// The baseline's line: the same layout as the log's ("[hh:mm:ss.mmm] [S1] [INFO ] text\r\n").
std::string StampedLine() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] [S1] [INFO ] {}\r\n", local.tm_hour, local.tm_min,
                       local.tm_sec, milliseconds, kMessage);
}

void AppendLine(const std::filesystem::path& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::close(fd) != 0) {
        throw std::runtime_error("baseline append failed: " + path.string());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* given = argc > 1 ? argv[1] : std::getenv("LOGGER_BENCH_LINES");
    const int lines = given != nullptr ? std::stoi(given) : 20000;
    const auto scratch = Bench::ScratchDirectory();
    Platform::ScopedKnownFolderRoot root(scratch / "home");

    // A fresh log per run; making it (folders, session counter) is not part of the timing.
    int run = 0;
    std::unique_ptr<LogWriter> writer;
    Bench::Side ours;
    ours.Prepare = [&] {
        writer = std::make_unique<LogWriter>();
        writer->Initialize(LogLevel::Info, LogLocation{scratch / fmt::format("launcher{}", run++)});
    };
    ours.Run = [&] {
        for (int i = 0; i < lines; ++i) {
            writer->Log(LogLevel::Info, kMessage, std::source_location::current());
        }
    };

    const auto baselineLog = scratch / "baseline.log";
    Bench::Side baseline;
    baseline.Prepare = [&] { std::filesystem::remove(baselineLog); };
    baseline.Run = [&] {
        for (int i = 0; i < lines; ++i) {
            AppendLine(baselineLog, StampedLine());
        }
    };

    fmt::print("lines: {}\n", lines);
    Bench::RunPairs("logger", ours, baseline);
    return 0;
}
