/*
 * Finds the telemetry event that best explains a launch's end and checks for a matching crash
 * report. SelectTelemetry tries the uplink files named after the launch id in turn, reads the tail
 * of a fresh one and matches its lines by launch id, process id and time. HasCurrentCrashReport
 * scans the folder instead and compares the fields near the start of fresh reports. Both allow the
 * same two seconds before the given start and turn file errors into a plain answer. No state is
 * kept between calls, so their order does not matter.
 */
#include "QuendaLauncher/Services/Launch/GameLaunchDiagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/StoredTime.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// A file's last write in UTC, or nothing when it does not exist; other failures are raised.
std::optional<system_clock::time_point> LastWriteOfFile(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        ThrowSystemError(error, "Could not look at '" + path.string() + "'", path);
    }
    // A missing path and a directory of that name both end here, since neither is a regular file.
    // A file deleted between this check and the next call raises an error instead.
    if (!fs::is_regular_file(status)) {
        return std::nullopt;
    }
    const fs::file_time_type written = fs::last_write_time(path, error);
    if (error) {
        ThrowSystemError(error, "Could not read the time of '" + path.string() + "'", path);
    }
    return StoredTimeOf(written);
}

struct FileBytes {
    std::string Bytes;
    // Whether the file was longer than the bytes read from its end.
    bool Cut = false;
};

// At most maxBytes of a file, from its start or from its end, read while others may write it.
FileBytes ReadBytes(const fs::path& path, bool fromEnd, std::size_t maxBytes) {
    Platform::Descriptor file = Platform::OpenFile(path, Platform::OpenMode::Read);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        ThrowSystemError(errno, "Could not look at '" + path.string() + "'", path);
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    // With a bound of 131072 bytes a file of 200000 is read from offset 68928 and marked as cut;
    // one of exactly 131072 is read whole and is not.
    const bool cut = fromEnd && size > maxBytes;
    if (cut && ::lseek(file.Get(), static_cast<off_t>(size - maxBytes), SEEK_SET) < 0) {
        ThrowSystemError(errno, "Could not seek in '" + path.string() + "'", path);
    }
    // A file that grows while it is read is still read only up to the bound.
    std::string bytes(maxBytes, '\0');
    std::size_t length = 0;
    // One read may return less than asked, so reading goes on until the buffer is full or a read
    // gives zero. A file that shrank since fstat just yields fewer bytes.
    while (length < bytes.size()) {
        const std::size_t read =
            Platform::ReadSome(file.Get(), bytes.data() + length, bytes.size() - length, path);
        if (read == 0) {
            break;
        }
        length += read;
    }
    bytes.resize(length);
    return {std::move(bytes), cut};
}

std::string DecodeFileText(std::string_view bytes) {
    TextEncoding encoding = TextEncoding::Utf8;
    if (const std::optional<TextEncoding> marked = EncodingOfByteOrderMark(bytes)) {
        encoding = *marked;
        bytes.remove_prefix(ByteOrderMark(encoding).size());
    }
    return ToUtf8(DecodeText(bytes, encoding, InvalidBytes::Replace));
}

// Calls visit on each line of the text (split at line feeds) until it returns false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    // The text "a\n\nb\n" gives "a", an empty line and "b": the final line feed adds no further
    // line, and an empty text gives none.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        visit(text.substr(start, end - start));
        start = end + 1;
    }
}

bool IsSameLaunch(std::string_view text, const Guid& launch) {
    const std::optional<Guid> parsed = Guid::Parse(text);
    return parsed && *parsed == launch;
}

struct UplinkMatch {
    std::optional<GameLaunchTelemetryEvent> Last;
    std::optional<GameLaunchTelemetryEvent> LastProblem;
};

UplinkMatch MatchUplinkLines(const fs::path& file, const Guid& launch, std::int32_t processId,
                             system_clock::time_point earliest, system_clock::time_point receivedAt) {
    UplinkMatch match;
    const std::string text = GameLaunchDiagnostics::ReadTail(file);
    ForEachLine(text, [&](std::string_view raw) {
        const std::string_view line = Trim(raw);
        // A damaged line is simply not matched; a refused one would carry its damage into reports.
        if (line.empty() || GameLaunchTelemetryEvent::Refusal(line)) {
            return;
        }
        GameLaunchTelemetryEvent event = GameLaunchTelemetryEvent::Parse(line, receivedAt);
        // launch_id takes precedence and session is used only when it is absent, so a line whose
        // launch_id names another launch is not rescued by its session.
        const std::optional<std::string_view> id =
            event.Field("launch_id") ? event.Field("launch_id") : event.Field("session");
        const std::optional<std::string_view> pid = event.Field("pid");
        if (!id || !IsSameLaunch(*id, launch) || !pid || ParseInt32(*pid) != processId ||
            IsBlank(event.Event())) {
            return;
        }
        // Only a readable stamp can rule a line out; a line with no utc, or one that cannot be
        // parsed, is kept. With a process start of 12:00:00 a line of 11:59:58 is kept and one of
        // 11:59:57 is skipped.
        if (const std::optional<std::string_view> utc = event.Field("utc")) {
            const std::optional<DateTime> stamp = DateTime::ParseIso8601(*utc);
            if (stamp && stamp->ToUtcTimePoint() < earliest) {
                return;
            }
        }
        // The copy is made before event is moved into Last, after which its content can't be
        // relied on. Later lines overwrite earlier ones, so both members end at the last match in
        // file order.
        if (event.IsProblem()) {
            match.LastProblem = event;
        }
        match.Last = std::move(event);
    });
    return match;
}

GameTelemetrySelection SelectFromFiles(const fs::path& folder, const Guid& launch, std::int32_t processId,
                                       system_clock::time_point processStart, const IClock& clock) {
    const system_clock::time_point earliest = processStart - GameLaunchDiagnostics::StartTolerance;
    bool uplinkSeen = false;
    for (const std::string& form : {launch.ToCompactString(), launch.ToString()}) {
        const std::string name = "tk-uplink_" + form + ".log";
        const std::optional<system_clock::time_point> written = LastWriteOfFile(folder / name);
        if (!written) {
            continue;
        }
        // Set before the age check, so an old uplink file counts as stale-or-unmatched in the end,
        // not as missing.
        uplinkSeen = true;
        if (*written < earliest) {
            continue;
        }
        UplinkMatch match = MatchUplinkLines(folder / name, launch, processId, earliest, clock.UtcNow());
        if (match.Last) {
            // A problem wins over later ordinary events: for a start, a failure and a shutdown the
            // failure is returned, and the shutdown only if none was a problem.
            return {std::string(GameTelemetrySelection::Current), name,
                    match.LastProblem ? std::move(match.LastProblem) : std::move(match.Last)};
        }
    }
    // The trail file is looked up only when no uplink file was seen, and its presence alone,
    // whatever its age, makes the answer stale-or-unmatched.
    if (uplinkSeen || LastWriteOfFile(folder / GameLaunchDiagnostics::TrailFile)) {
        return {std::string(GameTelemetrySelection::StaleOrUnmatched)};
    }
    return {std::string(GameTelemetrySelection::Missing)};
}

// The first value of each "key: value" line, keys ignoring case.
TelemetryFields ReadReportFields(std::string_view text) {
    TelemetryFields fields;
    ForEachLine(text, [&fields](std::string_view raw) {
        const std::string_view line = Trim(raw);
        // Only the first colon separates, so "Time: 12:30" becomes "Time" and "12:30".
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            fields.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
    });
    return fields;
}

bool IsCrashReportName(std::string_view name) {
    return (name.starts_with("tk-crash_") || name.starts_with("tk-fatal_")) &&
           EndsWithIgnoringAsciiCase(name, ".txt");
}

// The age is checked first, so an old report is never opened. A fresh one must carry both the
// launch id and the process id; a report lacking either field does not count.
bool IsCurrentCrashReport(const fs::path& file, const Guid& launch, std::int32_t processId,
                          system_clock::time_point earliest) {
    const std::optional<system_clock::time_point> written = LastWriteOfFile(file);
    if (!written || *written < earliest) {
        return false;
    }
    // The first TailBytes characters; a character takes at most four bytes.
    std::string text = DecodeFileText(ReadBytes(file, false, GameLaunchDiagnostics::TailBytes * 4).Bytes);
    // 524288 bytes of plain ASCII decode to four times the characters wanted, so the text is cut
    // again to the 131072 limit.
    text.resize(Utf16Offset(text, GameLaunchDiagnostics::TailBytes));
    const TelemetryFields fields = ReadReportFields(text);
    const auto launchId = fields.find("launch_id");
    const auto processField = fields.find("Process ID");
    return launchId != fields.end() && IsSameLaunch(launchId->second, launch) &&
           processField != fields.end() && ParseInt32(processField->second) == processId;
}

}  // namespace

std::string GameTelemetrySelection::Summary() const {
    if (!Event) {
        return Status;
    }
    return "source=" + Source + ", " + Event->Describe();
}

std::string GameTelemetrySelection::ToString() const {
    return "GameTelemetrySelection { Status = " + Status + ", Source = " + Source +
           ", Event = " + (Event ? Event->ToString() : std::string()) + ", Summary = " + Summary() + " }";
}

GameTelemetrySelection GameLaunchDiagnostics::SelectTelemetry(const fs::path& gameFolder,
                                                              std::string_view launchId,
                                                              std::int32_t processId,
                                                              system_clock::time_point processStart,
                                                              const IClock& clock) {
    const std::optional<Guid> launch = Guid::Parse(launchId);
    if (!launch) {
        return {std::string(GameTelemetrySelection::MissingLaunchId)};
    }
    try {
        // Only the three error types below become read-failed. A missing folder is not an error:
        // LastWriteOfFile answers nothing for the files in it, and the result is missing.
        return SelectFromFiles(gameFolder / DiagnosticsFolder, *launch, processId, processStart, clock);
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const fs::filesystem_error&) {
    }
    return {std::string(GameTelemetrySelection::ReadFailed)};
}

std::string GameLaunchDiagnostics::ReadTail(const fs::path& file) {
    const FileBytes tail = ReadBytes(file, true, TailBytes);
    std::string text = DecodeFileText(tail.Bytes);
    // A cut start may fall inside a line, so everything through the first line feed goes. Without
    // a line feed the whole text is one cut line and the result is empty.
    if (tail.Cut) {
        const std::size_t firstEnd = text.find('\n');
        text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
    }
    return text;
}

bool GameLaunchDiagnostics::HasCurrentCrashReport(const fs::path& gameFolder, std::string_view launchId,
                                                  std::int32_t processId,
                                                  system_clock::time_point launchStart) {
    const std::optional<Guid> launch = Guid::Parse(launchId);
    if (!launch) {
        return false;
    }
    const fs::path folder = gameFolder / DiagnosticsFolder;
    try {
        std::error_code error;
        // The error_code form makes a missing or unreadable folder a plain false; failures while
        // stepping through the entries still throw and are caught below.
        fs::directory_iterator entries(folder, error);
        if (error) {
            return false;
        }
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (IsCrashReportName(name) &&
                IsCurrentCrashReport(entry.path(), *launch, processId, launchStart - StartTolerance)) {
                return true;
            }
        }
    } catch (const IoError&) {
    } catch (const AccessDeniedError&) {
    } catch (const fs::filesystem_error&) {
    }
    return false;
}

}  // namespace QuendaLauncher
