#pragma once
// "May this happen now?" for actions that should happen at most once per interval (a report or
// a notice about a blocked launcher update, a failed launcher-update download). The time each key
// was last granted is kept in .cache/once-per-interval.json of the data folder, so the answer
// holds across restarts. The composition root owns the launcher's one instance.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuendaLauncher {

class IClock;
class LogWriter;

class OncePerInterval {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::size_t MaxMarks = 64;
    static constexpr std::string_view FileName = "once-per-interval.json";

    // Marks kept in file, stamped with the clock's time; the log is the process's own when null.
    OncePerInterval(std::filesystem::path file, IClock& clock, LogWriter* log = nullptr);

    // True, recording now as the key's mark, when the key was not granted within the interval
    // (a mark in the future counts as none); false, leaving the file alone, otherwise. File
    // problems are logged and never fail the call. Keys compare exactly.
    bool TryClaim(std::string_view key, std::chrono::system_clock::duration interval,
                  std::optional<TimePoint> now = std::nullopt);

    const std::filesystem::path& FilePath() const { return file_; }

private:
    // In the file's order, so that equal times give way in that order.
    using Marks = std::vector<std::pair<std::string, TimePoint>>;

    Marks Read() const;
    void Write(const Marks& marks) const;

    std::filesystem::path file_;
    IClock& clock_;
    LogWriter& log_;
    std::mutex mutex_;
};

}  // namespace QuendaLauncher
