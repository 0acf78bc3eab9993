/*
 * Grants a key at most once per interval by keeping the time of its last grant in a small JSON
 * file. TryClaim reads the file, decides, updates and trims the marks and writes them back under
 * one mutex, so claims on one instance take turns. Nothing is cached between calls. Read and Write
 * log standard exceptions instead of passing them on, so an unreadable file counts as empty and a
 * grant stands even when it could not be saved.
 */
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Logger.h"

#include <algorithm>

namespace QuendaLauncher {
namespace {

// 64 marks take a few kilobytes; anything far larger is not ours.
constexpr std::uintmax_t MaxFileBytes = 1 << 20;

}  // namespace

OncePerInterval::OncePerInterval(std::filesystem::path file, IClock& clock, LogWriter* log)
    : file_(std::move(file)), clock_(clock), log_(log != nullptr ? *log : Logger::Instance()) {}

bool OncePerInterval::TryClaim(std::string_view key, std::chrono::system_clock::duration interval,
                               std::optional<TimePoint> now) {
    const TimePoint moment = now.value_or(clock_.UtcNow());
    std::lock_guard lock(mutex_);
    Marks marks = Read();
    auto mark =
        std::find_if(marks.begin(), marks.end(), [key](const auto& entry) { return entry.first == key; });
    // Compared as "later than now - interval": a mark centuries old is too far back for the
    // clock's type to subtract from now.
    if (mark != marks.end() && mark->second <= moment && mark->second > moment - interval) {
        // With a one-hour interval, a mark at 12:00 refuses at 12:59 and grants at 13:00, since a
        // mark exactly one interval old no longer counts.
        return false;
    }
    if (mark != marks.end()) {
        // Updated in place, so the key keeps its position in the file; new keys go to the end.
        mark->second = moment;
    } else {
        marks.emplace_back(std::string(key), moment);
    }
    if (marks.size() > MaxMarks) {
        // Keep the newest; among equal times the earlier in the file goes first.
        Marks byAge = marks;
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        // With 65 marks this leaves just the oldest one in byAge. Erasing by key from marks,
        // rather than keeping the sorted copy, preserves the file's order.
        byAge.resize(marks.size() - MaxMarks);
        std::erase_if(marks, [&byAge](const auto& entry) {
            return std::any_of(byAge.begin(), byAge.end(),
                               [&entry](const auto& old) { return old.first == entry.first; });
        });
    }
    Write(marks);
    return true;
}

OncePerInterval::Marks OncePerInterval::Read() const {
    Marks marks;
    try {
        // A missing file is the normal first run, so it is not logged.
        if (!std::filesystem::exists(file_)) {
            return marks;
        }
        auto document =
            P2PJsonContext::Deserialize<Json::Map<DateTime>>(Platform::ReadFile(file_, MaxFileBytes));
        if (!document) {
            return marks;
        }
        for (auto& [name, time] : document->entries) {
            marks.emplace_back(std::move(name), time.ToUtcTimePoint());
        }
    } catch (const std::exception& failure) {
        log_.Log(LogLevel::Debug, std::string("Once-per-interval marks not read: ") + failure.what(),
                 std::source_location::current());
        // Drops marks converted before the failure, so the result is the whole file or nothing.
        // The next grant then writes a file holding only its own mark.
        marks.clear();
    }
    return marks;
}

void OncePerInterval::Write(const Marks& marks) const {
    try {
        Json::Map<DateTime> document;
        for (const auto& [name, time] : marks) {
            document.entries.emplace_back(name, DateTime::FromUtc(time));
        }
        // A bare file name has no parent directory to create.
        if (file_.has_parent_path()) {
            Platform::CreateDirectories(file_.parent_path(), Platform::FileAccess::Private);
        }
        WriteFileAtomically(file_, P2PJsonContext::Serialize(document), Platform::FileAccess::Private);
    } catch (const std::exception& failure) {
        // The mark is lost in this case, so the same key can be granted again on the next call.
        log_.Log(LogLevel::Debug, std::string("Once-per-interval marks not saved: ") + failure.what(),
                 std::source_location::current());
    }
}

}  // namespace QuendaLauncher
