#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"

namespace QuendaLauncher {

namespace {

constexpr std::size_t MaxValidatorBytes = 1024;

bool IsEntityTag(std::string_view value) {
    return value.starts_with('"');
}

}  // namespace

std::optional<std::string> RangeValidatorOf(const HttpResponse& response) {
    if (const auto etag = response.Headers.Get("ETag")) {
        const std::string_view value = Trim(*etag);
        if (IsEntityTag(value) && value.size() <= MaxValidatorBytes) {
            return std::string(value);
        }
    }
    if (const auto modified = response.Headers.Get("Last-Modified")) {
        const std::string_view value = Trim(*modified);
        // A recorded validator is told apart by its first character: a date in quotes would be
        // taken for an entity tag later, and the response's own tag would then contradict it.
        if (!value.empty() && !IsEntityTag(value) && value.size() <= MaxValidatorBytes) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

bool ContradictsValidator(const HttpResponse& response, const std::string& recorded) {
    if (IsEntityTag(recorded)) {
        const auto etag = response.Headers.Get("ETag");
        return etag && IsEntityTag(Trim(*etag)) && Trim(*etag) != recorded;
    }
    // A date: the server compares it exactly, so another date is another object.
    const auto modified = response.Headers.Get("Last-Modified");
    return modified && Trim(*modified) != recorded;
}

std::optional<std::string> ReadValidator(const std::filesystem::path& path) {
    try {
        if (!Platform::FileSize(path)) {
            return std::nullopt;
        }
        std::string value(Trim(Platform::ReadFile(path, MaxValidatorBytes)));
        // Only what a response could have given is sent back in a header.
        for (const char c : value) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return std::nullopt;
            }
        }
        return value.empty() ? std::nullopt : std::optional(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void WriteValidator(const std::filesystem::path& path, const std::optional<std::string>& validator) {
    if (validator) {
        WriteFileAtomically(path, *validator);
    } else {
        Platform::RemoveFile(path);
    }
}

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
    static constexpr const char* Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", Days[parts.tm_wday], parts.tm_mday,
                       Months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::optional<std::pair<std::string, std::string>> CachedCopyCondition(const std::filesystem::path& copy) {
    std::error_code error;
    if (!std::filesystem::exists(copy, error)) {
        return std::nullopt;
    }
    std::filesystem::path tag = copy;
    tag += ".etag";
    if (std::filesystem::exists(tag, error)) {
        // Checked as a range validator is: the tag goes back to the server in a header line.
        const std::optional<std::string> value = ReadValidator(tag);
        return value ? std::optional(std::pair<std::string, std::string>("If-None-Match", *value))
                     : std::nullopt;
    }
    // The file system may hold any time at all; the file layer holds it to what a stamp can count.
    const std::optional<Platform::FileStatus> status = Platform::QueryFile(copy);
    if (!status) {
        return std::nullopt;
    }
    const DateTime written{status->LastWriteTicks, DateTimeKind::Utc, 0};
    return std::pair<std::string, std::string>("If-Modified-Since", FormatHttpDate(written.ToUtcTimePoint()));
}

std::string PartsRecord(std::int64_t total, int segments, const std::optional<std::string>& validator) {
    return validator ? fmt::format("{} {} {}", total, segments, *validator)
                     : fmt::format("{} {}", total, segments);
}

int RecordedSegmentCount(const std::optional<std::string>& record) {
    if (!record) {
        return 0;
    }
    const std::string_view text = *record;
    const auto first = text.find(' ');
    if (first == std::string_view::npos) {
        return 0;
    }
    int count = 0;
    const char* begin = text.data() + first + 1;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), count);
    if (error != std::errc() || end == begin || count < 0) {
        return 0;
    }
    // A damaged record cannot send the clean-up through an endless list of names.
    return std::min(count, 1000);
}

}  // namespace QuendaLauncher
