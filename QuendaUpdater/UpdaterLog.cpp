/*
 * Writes timestamped lines to a log file and moves to another place when a write fails. Open works
 * out the preferred folder and TryOpen tests it and the fallback by appending an opening line. The
 * shared state is file_: set, it names the file Log appends to, and empty, it sends lines to
 * standard error. FailureFullText turns an exception chain into text for such a line.
 */
#include "QuendaUpdater/UpdaterLog.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdio>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaUpdater {

namespace fs = std::filesystem;

namespace {

void WriteStandardError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Turns a thrown write failure into false, so that callers can move on to the next place.
bool Append(const fs::path& file, const std::string& line) {
    try {
        QuendaLauncher::Platform::AppendToFile(file, line);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

fs::path UpdaterLog::FallbackDirectory() {
    return QuendaLauncher::Platform::TempDirectory() / "Tarnesk" / "logs";
}

void UpdaterLog::Open(const std::optional<std::string>& target) {
    std::optional<fs::path> primary;
    try {
        fs::path base;
        if (target && !target->empty()) {
            // Made absolute first, so a bare file name yields the current directory instead of an
            // empty parent.
            base = fs::absolute(fs::path(*target)).parent_path();
        }
        if (base.empty()) {
            base = QuendaLauncher::LauncherUserDataPaths::LauncherDirectory();
        }
        primary = QuendaLauncher::LauncherUserDataPaths::GetLogsDirectory(base);
    } catch (const std::exception&) {
        // Without a primary folder TryOpen goes straight to the fallback.
        primary.reset();
    }
    try {
        TryOpen(primary, FallbackDirectory());
    } catch (const std::exception&) {
        file_.reset();
    }
}

bool UpdaterLog::TryOpen(const std::optional<fs::path>& primary, const fs::path& fallback) {
    if (primary && TryOpenIn(*primary)) {
        return true;
    }
    return TryOpenIn(fallback);
}

bool UpdaterLog::TryOpenIn(const fs::path& folder) {
    std::string error;
    try {
        std::error_code code;
        fs::create_directories(folder, code);
        if (code) {
            error = code.message();
        } else if (Append(folder / FileName, FormatLine(OpeningLine))) {
            // Set only after the opening line was written, so a set path has taken at least one
            // append.
            file_ = folder / FileName;
            return true;
        } else {
            error = "the file could not be appended to";
        }
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    WriteStandardError("Updater log unavailable: " + folder.string() + ": " + error + "\n");
    return false;
}

void UpdaterLog::Log(std::string_view message) {
    try {
        const std::string line = FormatLine(message);
        if (file_ && Append(*file_, line)) {
            return;
        }
        if (file_) {
            // The file stopped taking lines, so the same line is retried in the fallback folder,
            // after a new opening line there.
            file_.reset();
            if (TryOpenIn(FallbackDirectory()) && Append(*file_, line)) {
                return;
            }
            // From here on lines go to standard error until Open or TryOpen succeeds again.
            file_.reset();
        }
        WriteStandardError(line);
    } catch (...) {
        // A log line is never worth failing the update for.
    }
}

std::string UpdaterLog::FormatLine(std::string_view message) const {
    const auto now = clock_.UtcNow();
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
    // The part left after cutting to whole seconds: 5.042 s gives 42, printed as 042.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    const time_t stamp = std::chrono::system_clock::to_time_t(seconds);
    struct tm local {};
    localtime_r(&stamp, &local);
    return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] {}\r\n", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                       message);
}

std::string FailureFullText(const std::exception& failure) {
    std::string text;
    // A failure with one cause reads "outer", then " ---> inner" on the next line.
    for (const auto& line : QuendaLauncher::DescribeChain(failure)) {
        text += (text.empty() ? "" : "\n ---> ") + line;
    }
    const std::string stack = QuendaLauncher::FailureStackTrace(failure);
    if (!stack.empty()) {
        text += "\n" + stack;
    }
    return text;
}

}  // namespace QuendaUpdater
