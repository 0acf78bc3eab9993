#pragma once
// The launcher's one process-wide log: levelled lines with the session number, appended to
// TarneskLauncher.log in the installation's logs folder, session start and end markers,
// a 10 MiB cap that keeps the newer half, the last 400 lines in memory, and an event for
// each entry. No logging call ever fails because of the file.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Utils/Signal.h"

namespace QuendaLauncher {

enum class LogLevel : std::int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// Where a log writes; the process-wide logger derives it from the program's folder.
struct LogLocation {
    // The launcher's folder, whose per-installation data folder holds the logs.
    std::filesystem::path LauncherDirectory;
};

// One log with its own file, session, ring and event. Logger is the process-wide instance;
// tests make their own.
class LogWriter {
public:
    static constexpr std::uintmax_t TrimThreshold = 10 * 1024 * 1024;
    static constexpr std::size_t RecentLineCapacity = 400;
    static constexpr std::size_t RecentLineLength = 1000;

    LogWriter();
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Once per writer: sets the level, finds the log file, numbers the session and writes the
    // start marker. Later calls change nothing.
    void Initialize(LogLevel minimumLevel, const LogLocation& location);

    void Log(LogLevel level, std::string_view message, const std::source_location& caller);
    void Error(std::string_view message, const std::exception* failure, const std::source_location& caller);

    std::vector<std::string> GetRecentLines(std::size_t count) const;
    void Flush();
    void EndSession(std::string_view reason);

    LogLevel MinimumLevel() const;
    void SetMinimumLevel(LogLevel level);

    // The log file, or empty when nothing is written to disk.
    std::filesystem::path LogFilePath() const;
    std::int32_t SessionNumber() const;

    // Raised after each written entry with the message as passed in and its level, on the
    // logging thread and outside every lock of the log.
    Signal<const std::string&, LogLevel> EntryWritten;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide log.
class Logger {
public:
    // Initialises the process-wide log for the folder of the running program (or the given one).
    // Also makes the process's exit end the session with reason "process-exit".
    static void Initialize(LogLevel minimumLevel,
                           std::optional<std::filesystem::path> launcherDirectory = {});

    static void Debug(std::string_view message,
                      const std::source_location& caller = std::source_location::current());
    static void Info(std::string_view message,
                     const std::source_location& caller = std::source_location::current());
    static void Warning(std::string_view message,
                        const std::source_location& caller = std::source_location::current());
    static void Error(std::string_view message, const std::exception* failure = nullptr,
                      const std::source_location& caller = std::source_location::current());
    static void Log(LogLevel level, std::string_view message,
                    const std::source_location& caller = std::source_location::current());

    static std::vector<std::string> GetRecentLines(std::size_t count);
    static void Flush();
    static void EndSession(std::string_view reason);

    static LogLevel MinimumLevel();
    static void SetMinimumLevel(LogLevel level);
    static std::filesystem::path LogFilePath();

    static Signal<const std::string&, LogLevel>& EntryWritten();

    // The process-wide writer itself.
    static LogWriter& Instance();
};

// The local time now as "yyyy-MM-dd HH:mm:ss.fff", the stamp of the session markers.
std::string LocalTimestamp();

// "DEBUG", "INFO ", "WARNING", "ERROR".
std::string_view PaddedLevelName(LogLevel level);

// "Program.Run:170" for a caller in Program.cpp, member Run, line 170.
std::string CallerLocation(const std::source_location& caller);

}  // namespace QuendaLauncher
