#pragma once
// The updater's own log, "TarneskUpdater.log": appended beside the launcher's log, or in the
// temporary folder when that cannot be written, or on the standard error stream as a last resort.
// Writing a line never fails.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaUpdater {

class UpdaterLog {
public:
    static constexpr std::string_view FileName = "TarneskUpdater.log";
    static constexpr std::string_view OpeningLine = "Updater log opened.";

    explicit UpdaterLog(QuendaLauncher::IClock& clock = QuendaLauncher::IClock::System()) : clock_(clock) {}

    // Opens the log for the launcher folder of target (the folder of the running updater when
    // target is absent or has no folder): its logs folder in the per-installation data folder,
    // else the fallback folder.
    void Open(const std::optional<std::string>& target);
    // Tries each folder in turn; true once one of them took the opening line.
    bool TryOpen(const std::optional<std::filesystem::path>& primary, const std::filesystem::path& fallback);
    // <temporary folder>/Tarnesk/logs.
    static std::filesystem::path FallbackDirectory();

    void Log(std::string_view message);

    // The file lines go to; none while every folder failed.
    const std::optional<std::filesystem::path>& FilePath() const { return file_; }

private:
    std::string FormatLine(std::string_view message) const;
    bool TryOpenIn(const std::filesystem::path& folder);

    QuendaLauncher::IClock& clock_;
    std::optional<std::filesystem::path> file_;
};

// A failure as the log keeps it: kind, message and causes, then the stack trace.
std::string FailureFullText(const std::exception& failure);

}  // namespace QuendaUpdater
