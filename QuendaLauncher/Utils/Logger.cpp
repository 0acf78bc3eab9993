/*
 * Formats log lines and sends them to a file, to a short list of recent lines in memory and to
 * listeners. Logger is a static front for one LogWriter, whose state sits in LogWriter::State.
 * Until Initialize has found a usable folder, and also when it finds none, lines reach only the
 * memory list and the listeners. With a file, Log queues the line and flushes at once, so one
 * thread may write lines queued by others. File failures are swallowed, because logging must not
 * stop the caller's work. Initialize and EndSession frame the session with markers that carry its
 * number.
 */
#include "QuendaLauncher/Utils/Logger.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFileName = "TarneskLauncher.log";
constexpr std::string_view kCounterFileName = "session.counter";
constexpr std::uintmax_t kCounterFileLimit = 4096;

struct LocalTime {
    std::tm Calendar{};
    int Milliseconds = 0;
};

LocalTime NowLocal() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    LocalTime local;
    ::localtime_r(&seconds, &local.Calendar);
    // Taken from the same clock reading as the seconds, so the two parts cannot disagree around a
    // change of second.
    local.Milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    return local;
}

std::string TimeOfDay(const LocalTime& t) {
    return fmt::format("{:02}:{:02}:{:02}.{:03}", t.Calendar.tm_hour, t.Calendar.tm_min, t.Calendar.tm_sec,
                       t.Milliseconds);
}

std::string DateAndTime(const LocalTime& t) {
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are printed as 2024-01.
    return fmt::format("{:04}-{:02}-{:02} {}", t.Calendar.tm_year + 1900, t.Calendar.tm_mon + 1,
                       t.Calendar.tm_mday, TimeOfDay(t));
}

// The member name from a compiler function signature: "int A::B::Run(int)" gives "Run",
// "bool A::operator<(const A&) const" gives "operator<".
std::string MemberName(std::string_view signature) {
    // Finds the bracket that opens the parameter list, ignoring any inside template arguments. In
    // "std::vector<int> A::Run(int)" the text before it ends in "A::Run", and cutting after the
    // last colon or space leaves "Run".
    int angleDepth = 0;
    std::size_t open = std::string_view::npos;
    std::size_t operatorAt = std::string_view::npos;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        // Without this test a name that merely contains the word, such as "Myoperator", would be
        // taken for an operator.
        const bool wordStart = i == 0 || signature[i - 1] == ':' || signature[i - 1] == ' ';
        if (wordStart && signature.substr(i).starts_with("operator")) {
            // The operator's own symbols ("<<", "()", " bool") are part of the name, not brackets.
            operatorAt = i;
            i += 8;
            // The first pair of brackets belongs to the name of the call operator: "bool
            // A::operator()(int)" gives "operator()". The loop below then stops at the bracket of
            // the parameter list.
            if (signature.substr(i).starts_with("()")) {
                i += 2;
            }
            while (i < signature.size() && signature[i] != '(') {
                ++i;
            }
            open = i;
            break;
        }
        if (c == '<') {
            ++angleDepth;
        } else if (c == '>' && angleDepth > 0) {
            --angleDepth;
        } else if (c == '(' && angleDepth == 0) {
            open = i;
            break;
        }
    }
    if (operatorAt != std::string_view::npos) {
        return std::string(signature.substr(operatorAt, open - operatorAt));
    }
    std::string_view head = signature.substr(0, open);
    // Drop template arguments of the member itself.
    if (head.ends_with('>')) {
        int depth = 0;
        // Searches from the right for the matching bracket, so nested arguments go as a whole:
        // "void A::Run<B<int>>" is cut to "void A::Run". The index is unsigned, so it is tested
        // before it is lowered.
        for (std::size_t i = head.size(); i-- > 0;) {
            if (head[i] == '>') {
                ++depth;
            }
            if (head[i] == '<' && --depth == 0) {
                head = head.substr(0, i);
                break;
            }
        }
    }
    const auto separator = head.find_last_of(": ");
    return std::string(separator == std::string_view::npos ? head : head.substr(separator + 1));
}

}  // namespace

std::string_view PaddedLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO ";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    // Reached for a value outside the enumeration, which is then shown as an ordinary information
    // line.
    return "INFO ";
}

std::string CallerLocation(const std::source_location& caller) {
    const fs::path file(caller.file_name());
    return fmt::format("{}.{}:{}", file.stem().string(), MemberName(caller.function_name()), caller.line());
}

// Where two locks are needed, fileMutex is taken before pendingMutex, as FlushLocked does. Taking
// them the other way round could deadlock. None of the mutexes is recursive, so a method that
// locks fileMutex itself, such as TrimIfTooLarge, must not be called while it is held.
struct LogWriter::State {
    std::atomic<LogLevel> minimumLevel{LogLevel::Debug};

    // Guards the log file, the counter file and everything below up to the pending lines.
    mutable std::mutex fileMutex;
    fs::path logFile;
    fs::path counterFile;
    bool fileLoggingEnabled = true;
    bool initialized = false;
    bool sessionEnded = false;
    // Set last, after the path, the counter and the start marker. A thread that reads true can
    // therefore use logFile, which does not change afterwards.
    std::atomic<bool> hasLogFile{false};
    std::atomic<std::int32_t> sessionNumber{0};
    std::chrono::steady_clock::time_point sessionStart{};

    std::mutex pendingMutex;
    std::deque<std::string> pending;

    mutable std::mutex recentMutex;
    std::deque<std::string> recent;

    // Appends every pending line in one write. The caller holds the file lock.
    void FlushLocked() {
        // The lines are gathered under the pending lock and written after it is released, so other
        // threads can go on queueing while the disk is busy.
        std::string text;
        {
            std::lock_guard lock(pendingMutex);
            for (auto& line : pending) {
                text += line;
                text += "\r\n";
            }
            pending.clear();
        }
        if (text.empty() || logFile.empty()) {
            return;
        }
        try {
            Platform::AppendToFile(logFile, text, Platform::FileAccess::Private);
        } catch (...) {
            // A log that cannot be written loses those lines; the caller's work goes on.
        }
    }

    // Drops about the older half of the log once it reaches the threshold. The first size check
    // takes no lock, to keep the usual case cheap. The second is needed because another thread may
    // have trimmed the file in the meantime.
    void TrimIfTooLarge() {
        const auto size = Platform::FileSize(logFile);
        if (!size || *size < TrimThreshold) {
            return;
        }
        std::lock_guard lock(fileMutex);
        try {
            const auto again = Platform::FileSize(logFile);
            if (!again || *again < TrimThreshold) {
                return;
            }
            const std::string text = Platform::ReadFile(logFile, 64 * 1024 * 1024);
            // The middle is counted in UTF-16 units, turned into a byte offset and then moved past
            // the next line feed, so the kept part starts with a whole line. In "aaa\nbbb\ncc" the
            // middle is 5, the next line feed is at 7 and "cc" remains. With no line feed after
            // the middle, the cut is made right there.
            const std::size_t half = Utf16Offset(text, Utf16Length(text) / 2);
            const std::size_t lineFeed = text.find('\n', half);
            const std::size_t keep = lineFeed == std::string::npos ? half : lineFeed + 1;
            WriteFileAtomically(logFile, std::string_view(text).substr(keep), Platform::FileAccess::Private);
        } catch (...) {
            // The file stays as it was.
        }
    }

    // A stored 41 gives 42. A missing, empty or non-numeric counter counts as 0 and gives 1, and a
    // negative one is also raised to 1. The sum is made in 64 bits, so 2147483647 does not
    // overflow but starts again at 1.
    std::int32_t NextSessionNumber() {
        try {
            std::int64_t previous = 0;
            if (fs::exists(counterFile)) {
                std::string content;
                try {
                    content = Platform::ReadFile(counterFile, kCounterFileLimit);
                } catch (const InvalidDataError&) {
                    // Too large to be a number: counts as no number, and is rewritten below.
                }
                std::string_view digits = Trim(content);
                // from_chars does not accept a leading plus sign, so it is removed first.
                if (!digits.empty() && digits.front() == '+') {
                    digits.remove_prefix(1);
                }
                std::int32_t parsed = 0;
                const auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
                // The whole text has to be a number: "12x" stops before the end and is treated as
                // no number.
                if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                    previous = parsed;
                }
            }
            const std::int64_t next = std::max<std::int64_t>(previous + 1, 1);
            const auto number = next > INT32_MAX ? 1 : static_cast<std::int32_t>(next);
            WriteFileAtomically(counterFile, std::to_string(number), Platform::FileAccess::Private);
            return number;
        } catch (...) {
            // Also reached when the new number could not be written, so the session then runs as
            // number 1.
            return 1;
        }
    }

    void WriteMarker(std::string_view text) {
        try {
            Platform::AppendToFile(logFile, text, Platform::FileAccess::Private);
        } catch (...) {
        }
    }

    void Remember(const std::string& line) {
        // Cut before the lock is taken, so the copying does not hold up other threads. The limit
        // is counted in UTF-16 units, not in bytes.
        std::string kept = line.substr(0, Utf16Offset(line, RecentLineLength));
        std::lock_guard lock(recentMutex);
        recent.push_back(std::move(kept));
        while (recent.size() > RecentLineCapacity) {
            recent.pop_front();
        }
    }
};

namespace {

// The first usable folder of the two gives the log file; empty when neither is usable.
fs::path ResolveLogFile(const fs::path& launcherDirectory) {
    // The folders are wrapped in functions because working out a path can throw. Called inside the
    // try block below, such a failure just moves on to the next candidate.
    std::vector<std::function<fs::path()>> candidates{
        [&] { return LauncherUserDataPaths::GetLogsDirectory(launcherDirectory); },
        [&] {
            return Platform::TempDirectory() / "Tarnesk" / "installations" /
                   LauncherUserDataPaths::GetDirectoryKey(launcherDirectory.string()) / "logs";
        },
    };
    for (const auto& candidate : candidates) {
        try {
            const fs::path folder = candidate();
            Platform::CreateDirectories(folder, Platform::FileAccess::Private);
            const fs::path file = folder / kLogFileName;
            // Appending nothing tries out the file before it is chosen: if this throws, the next
            // folder gets its turn.
            Platform::AppendToFile(file, {}, Platform::FileAccess::Private);
            return file;
        } catch (...) {
            // Try the next folder.
        }
    }
    return {};
}

}  // namespace

std::string LocalTimestamp() {
    return DateAndTime(NowLocal());
}

LogWriter::LogWriter() : state_(std::make_unique<State>()) {}
LogWriter::~LogWriter() = default;

// Takes effect once; later calls return without changing the level or the file. If no folder is
// usable, file logging is switched off but the writer still counts as initialised.
void LogWriter::Initialize(LogLevel minimumLevel, const LogLocation& location) {
    {
        std::lock_guard lock(state_->fileMutex);
        if (state_->initialized) {
            return;
        }
        state_->minimumLevel = minimumLevel;
        state_->sessionStart = std::chrono::steady_clock::now();
        if (state_->fileLoggingEnabled) {
            const fs::path file = ResolveLogFile(location.LauncherDirectory);
            if (file.empty()) {
                state_->fileLoggingEnabled = false;
            } else {
                state_->logFile = file;
                state_->counterFile = file.parent_path() / kCounterFileName;
                // The number must be known before the marker is written, since the marker shows
                // it. hasLogFile follows both, so lines from other threads cannot get into the
                // file ahead of the start marker.
                state_->sessionNumber = state_->NextSessionNumber();
                state_->WriteMarker(fmt::format("[{}] [S{}] ===== SESSION START =====\r\n",
                                                DateAndTime(NowLocal()), state_->sessionNumber.load()));
                state_->hasLogFile = true;
            }
        }
        state_->initialized = true;
    }
    // Stands outside the block above because Log takes fileMutex again while trimming and
    // flushing, and would deadlock if it were still held.
    Log(LogLevel::Info, "Logger initialized", std::source_location::current());
}

void LogWriter::Log(LogLevel level, std::string_view message, const std::source_location& caller) {
    if (level < state_->minimumLevel.load()) {
        return;
    }
    std::string line = fmt::format("[{}] [S{}] [{}] ", TimeOfDay(NowLocal()), state_->sessionNumber.load(),
                                   PaddedLevelName(level));
    // The source location is added only for debug and error lines.
    if (level == LogLevel::Debug || level == LogLevel::Error) {
        line += "[" + CallerLocation(caller) + "] ";
    }
    line += message;

    if (state_->hasLogFile.load()) {
        state_->TrimIfTooLarge();
        {
            std::lock_guard lock(state_->pendingMutex);
            state_->pending.push_back(line);
        }
        // Flushing per line leaves nothing queued when the program ends suddenly. If another
        // thread has already written this line, the call finds an empty queue and returns.
        Flush();
    }
    state_->Remember(line);
    // None of the writer's own locks is held at this point, so a listener can ask for the recent
    // lines without deadlocking. It receives the bare message, without time, session or level.
    EntryWritten.Emit(std::string(message), level);
}

void LogWriter::Error(std::string_view message, const std::exception* failure,
                      const std::source_location& caller) {
    if (failure == nullptr) {
        Log(LogLevel::Error, message, caller);
        return;
    }
    Log(LogLevel::Error,
        fmt::format("{}: [{} 0x{:08X}] {}", message, FailureTypeName(*failure), FailureHResult(*failure),
                    MessageOrPlaceholder(*failure)),
        caller);
    const auto chain = DescribeChain(*failure);
    // Starts at 1 because the entry above has already reported the outermost failure. Each inner
    // one gets a line of its own.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        Log(LogLevel::Error, "  Inner: " + chain[i], caller);
    }
}

// Gives the newest lines with the oldest of them first. Asking for 100 when 30 are held returns
// those 30.
std::vector<std::string> LogWriter::GetRecentLines(std::size_t count) const {
    std::lock_guard lock(state_->recentMutex);
    const std::size_t take = std::min(count, state_->recent.size());
    return {state_->recent.end() - static_cast<std::ptrdiff_t>(take), state_->recent.end()};
}

void LogWriter::Flush() {
    {
        // This lock is released before the file lock is taken, which keeps to the order used by
        // FlushLocked. The early return also spares callers a wait for the file when nothing is
        // queued.
        std::lock_guard lock(state_->pendingMutex);
        if (state_->pending.empty()) {
            return;
        }
    }
    std::lock_guard lock(state_->fileMutex);
    state_->FlushLocked();
}

// Only the first call writes the end marker, so an explicit end with a reason wins over the one
// made at process exit. Queued lines are flushed first to keep them ahead of the marker.
void LogWriter::EndSession(std::string_view reason) {
    if (!state_->hasLogFile.load()) {
        return;
    }
    std::lock_guard lock(state_->fileMutex);
    if (state_->sessionEnded) {
        return;
    }
    state_->FlushLocked();
    // Uses the steady clock, so a change of the system time during the session does not distort
    // the duration.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - state_->sessionStart).count();
    // With the reason "process-exit" and 12.34 seconds the text reads "SESSION END
    // reason=process-exit duration=12.3s". An empty reason is left out together with its label.
    state_->WriteMarker(fmt::format("[{}] [S{}] ===== SESSION END{}{} =====\r\n", DateAndTime(NowLocal()),
                                    state_->sessionNumber.load(),
                                    reason.empty() ? std::string() : " reason=" + std::string(reason),
                                    fmt::format(" duration={:.1f}s", seconds)));
    state_->sessionEnded = true;
}

LogLevel LogWriter::MinimumLevel() const {
    return state_->minimumLevel.load();
}
void LogWriter::SetMinimumLevel(LogLevel level) {
    state_->minimumLevel = level;
}

fs::path LogWriter::LogFilePath() const {
    std::lock_guard lock(state_->fileMutex);
    return state_->logFile;
}

std::int32_t LogWriter::SessionNumber() const {
    return state_->sessionNumber.load();
}

LogWriter& Logger::Instance() {
    // Never destroyed, so that logging from other static destructors and exit handlers stays safe.
    static auto* writer = new LogWriter();
    return *writer;
}

void Logger::Initialize(LogLevel minimumLevel, std::optional<fs::path> launcherDirectory) {
    fs::path directory;
    if (launcherDirectory) {
        directory = *launcherDirectory;
    } else {
        try {
            directory = LauncherUserDataPaths::LauncherDirectory();
        } catch (...) {
            // If the program's own folder cannot be found, the current directory serves as the
            // base for the log location.
            directory = fs::current_path();
        }
    }
    static std::once_flag exitHook;
    // Registered at most once, however often Initialize is called. The hook needs the writer at
    // exit, which works because Instance never destroys it.
    std::call_once(exitHook, [] { std::atexit([] { Logger::EndSession("process-exit"); }); });
    Instance().Initialize(minimumLevel, LogLocation{directory});
}

// This and the forwarders below pass the caller's location on, so an entry names the place that
// logged it and not this function.
void Logger::Debug(std::string_view message, const std::source_location& caller) {
    Instance().Log(LogLevel::Debug, message, caller);
}
void Logger::Info(std::string_view message, const std::source_location& caller) {
    Instance().Log(LogLevel::Info, message, caller);
}
void Logger::Warning(std::string_view message, const std::source_location& caller) {
    Instance().Log(LogLevel::Warning, message, caller);
}
void Logger::Error(std::string_view message, const std::exception* failure,
                   const std::source_location& caller) {
    Instance().Error(message, failure, caller);
}
void Logger::Log(LogLevel level, std::string_view message, const std::source_location& caller) {
    Instance().Log(level, message, caller);
}
std::vector<std::string> Logger::GetRecentLines(std::size_t count) {
    return Instance().GetRecentLines(count);
}
void Logger::Flush() {
    Instance().Flush();
}
void Logger::EndSession(std::string_view reason) {
    Instance().EndSession(reason);
}
LogLevel Logger::MinimumLevel() {
    return Instance().MinimumLevel();
}
void Logger::SetMinimumLevel(LogLevel level) {
    Instance().SetMinimumLevel(level);
}
fs::path Logger::LogFilePath() {
    return Instance().LogFilePath();
}
// The reference stays valid until the process ends, as the writer behind it is never destroyed.
Signal<const std::string&, LogLevel>& Logger::EntryWritten() {
    return Instance().EntryWritten;
}

}  // namespace QuendaLauncher
