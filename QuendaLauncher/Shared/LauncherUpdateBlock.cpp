/*
 * Keeps two small text records in the launcher's user data folder and edits the update channel in
 * settings.json. Record stores a build identity, a time and an error code on separate lines, and
 * TryReadRecent returns them while the identity matches and the record is under 24 hours old. Park
 * saves the current channel in the second record before switching the settings to "dev";
 * RestoreParkedChannel reverses that and deletes the record last. Record and Park let failures
 * through, while TryReadRecent, Clear and RestoreParkedChannel swallow them.
 */
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::int32_t, 10> PolicyBlockCodes{225,  1260, 4551, 4556, 4557,
                                                        4558, 4559, 4580, 4581, 4582};
constexpr std::uintmax_t MaxRecordBytes = 64 * 1024;
constexpr std::uintmax_t MaxSettingsBytes = 16 * 1024 * 1024;
constexpr std::string_view ChannelKey = "launcherUpdateChannel";

// The result has at least one element, since empty text gives one empty line, so callers may use
// front(). A trailing newline adds an empty last line, and a carriage return stays on its line.
// The views point into text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 1;
    }
}

fs::path SettingsPath(const fs::path& launcherFolder) {
    return LauncherUserDataPaths::GetRoot(launcherFolder) / "settings.json";
}

fs::path ParkedPath(const fs::path& launcherFolder) {
    return LauncherUserDataPaths::GetRoot(launcherFolder) / LauncherUpdateBlock::ParkedFileName;
}

// The settings document, or nothing when its root is not an object. Its nesting is bounded as the
// settings reader bounds it: the document is written back whole, and writing is recursive.
std::optional<nlohmann::ordered_json> ReadSettings(const fs::path& path) {
    const auto withinDepth = [](int depth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
        if (depth > static_cast<int>(Json::MaxDepth)) {
            throw InvalidDataError("settings.json is nested too deeply.");
        }
        return true;
    };
    const std::string text = Platform::ReadFile(path, MaxSettingsBytes);
    // The ordered document keeps the keys in file order, so writing the settings back does not
    // reshuffle them.
    nlohmann::ordered_json document;
    try {
        document = nlohmann::ordered_json::parse(text, withinDepth);
    } catch (const nlohmann::json::parse_error& failure) {
        // The parser's own message quotes the text around the fault.
        throw InvalidDataError("settings.json is not valid JSON (fault at byte " +
                               std::to_string(failure.byte) + ").");
    } catch (const nlohmann::json::exception&) {
        throw InvalidDataError("settings.json is not valid JSON.");
    }
    if (!document.is_object()) {
        return std::nullopt;
    }
    return document;
}

// The settings as written back: refused before anything is written when a text in it is not UTF-8.
std::string SettingsText(const nlohmann::ordered_json& settings) {
    try {
        return settings.dump(2);
    } catch (const nlohmann::json::exception&) {
        throw InvalidDataError("settings.json holds text that is not UTF-8.");
    }
}

}  // namespace

bool LauncherUpdateBlock::IsPolicyBlock(std::int32_t code) {
    return std::find(PolicyBlockCodes.begin(), PolicyBlockCodes.end(), code) != PolicyBlockCodes.end();
}

fs::path LauncherUpdateBlock::GetPath(const fs::path& launcherFolder) {
    return LauncherUserDataPaths::GetRoot(launcherFolder) / BlockFileName;
}

std::string LauncherUpdateBlock::FormatUtc(std::chrono::system_clock::time_point moment) {
    const DateTime stamp = DateTime::FromUtc(moment);
    // The part below a second is split off and printed as seven padded digits: a remainder of 1234
    // ticks becomes ".0001234Z".
    const std::int64_t fraction = stamp.Ticks % DateTime::TicksPerSecond;
    const DateTime whole{stamp.Ticks - fraction, DateTimeKind::Unspecified, 0};
    return fmt::format("{}.{:07}Z", whole.ToIso8601(), fraction);
}

void LauncherUpdateBlock::Record(const fs::path& launcherFolder, std::string_view buildIdentity,
                                 std::int32_t win32Code, IClock& clock) {
    const fs::path path = GetPath(launcherFolder);
    Platform::CreateDirectories(path.parent_path());
    // TryReadRecent reads these lines by position: identity, time, code. A change of order here
    // must be made there too.
    const std::string text = std::string(Trim(buildIdentity)) + "\n" + FormatUtc(clock.UtcNow()) + "\n" +
                             std::to_string(win32Code);
    Platform::WriteNewFile(path, text, false);
}

std::optional<LauncherUpdateBlockRecord> LauncherUpdateBlock::TryReadRecent(const fs::path& launcherFolder,
                                                                            std::string_view buildIdentity,
                                                                            IClock& clock) {
    try {
        const fs::path path = GetPath(launcherFolder);
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            return std::nullopt;
        }
        const std::string text = Platform::ReadFile(path, MaxRecordBytes);
        const auto lines = SplitLines(text);
        // Identity and time are required; the code on the third line is optional and falls back to
        // 0 when absent or not a number.
        if (lines.size() < 2) {
            return std::nullopt;
        }
        const std::string_view stored = Trim(lines[0]);
        // With "1.4.0+abc" stored, asking for "1.4.0" matches because the stored text is cut at
        // "+", while "1.4.0+abd" does not. A stored identity without "+" is compared whole, as
        // find then returns npos. Only the stored side is trimmed, so pass buildIdentity without
        // surrounding blanks.
        const bool matches = buildIdentity.find('+') != std::string_view::npos
                                 ? stored == buildIdentity
                                 : stored.substr(0, stored.find('+')) == buildIdentity;
        if (!matches) {
            return std::nullopt;
        }
        const auto recorded = DateTime::ParseIso8601(Trim(lines[1]));
        if (!recorded) {
            return std::nullopt;
        }
        LauncherUpdateBlockRecord record;
        record.RecordedAtUtc = recorded->ToUtcTimePoint();
        if (lines.size() > 2) {
            record.Win32Code = ParseInt32(Trim(lines[2])).value_or(0);
        }
        // A record exactly 24 hours old has expired. A time ahead of the clock gives a negative
        // age and still counts as recent.
        const std::int64_t age = DateTime::FromUtc(clock.UtcNow()).Ticks - recorded->UtcTicks();
        const std::int64_t lifetime =
            std::chrono::duration_cast<std::chrono::seconds>(Lifetime).count() * DateTime::TicksPerSecond;
        if (age >= lifetime) {
            return std::nullopt;
        }
        return record;
    } catch (...) {
        return std::nullopt;
    }
}

void LauncherUpdateBlock::Clear(const fs::path& launcherFolder) {
    // A failed deletion can be ignored because TryReadRecent stops honouring the record once its
    // lifetime is over.
    try {
        Platform::RemoveFile(GetPath(launcherFolder));
    } catch (...) {
    }
}

bool LauncherUpdateBlock::Park(const fs::path& launcherFolder, std::string_view buildIdentity,
                               IClock& clock) {
    const fs::path settingsPath = SettingsPath(launcherFolder);
    if (!fs::exists(settingsPath)) {
        return false;
    }
    auto settings = ReadSettings(settingsPath);
    if (!settings) {
        return false;
    }
    // An absent or null channel is parked as "stable", so a later restore writes that name out
    // explicitly.
    std::string channel = "stable";
    if (const auto found = settings->find(ChannelKey); found != settings->end() && !found->is_null()) {
        if (!found->is_string()) {
            throw InvalidDataError("The launcher update channel in settings.json is not a text.");
        }
        channel = found->get<std::string>();
    }
    // Leaving here also protects an existing parked record: writing it again would replace the
    // saved channel with "dev" and lose the one to go back to.
    if (channel == ParkingChannel) {
        return false;
    }
    const std::string record =
        channel + "\n" + std::string(Trim(buildIdentity)) + "\n" + FormatUtc(clock.UtcNow());
    (*settings)[std::string(ChannelKey)] = std::string(ParkingChannel);
    // Serialized before either file is touched, so settings that cannot be written as text leave
    // both files as they were.
    const std::string text = SettingsText(*settings);
    // The record goes first. A stop between the two writes leaves the settings on their old
    // channel with a spare record, which RestoreParkedChannel just deletes; the other order could
    // leave "dev" with no trace of the former channel.
    Platform::WriteNewFile(ParkedPath(launcherFolder), record, false);
    WriteAtomically(settingsPath, text);
    return true;
}

std::optional<std::string> LauncherUpdateBlock::RestoreParkedChannel(const fs::path& launcherFolder) {
    try {
        const fs::path parkedPath = ParkedPath(launcherFolder);
        if (!fs::exists(parkedPath)) {
            return std::nullopt;
        }
        const std::string text = Platform::ReadFile(parkedPath, MaxRecordBytes);
        // Only the first line matters here; the identity and time that Park adds are not read
        // back.
        std::string channel(Trim(SplitLines(text).front()));
        if (channel.empty()) {
            channel = "stable";
        }
        const fs::path settingsPath = SettingsPath(launcherFolder);
        if (fs::exists(settingsPath)) {
            if (auto settings = ReadSettings(settingsPath)) {
                const auto found = settings->find(ChannelKey);
                // Returns before the deletion below, so the parked record survives while the
                // channel in the settings is not a text.
                if (found != settings->end() && !found->is_null() && !found->is_string()) {
                    return std::nullopt;
                }
                // A channel other than "dev" was set after parking and is kept. The record is
                // still deleted and the parked channel still returned, so the result does not
                // prove that the settings were changed.
                if (found != settings->end() && found->is_string() &&
                    found->get<std::string>() == ParkingChannel) {
                    *found = channel;
                    WriteAtomically(settingsPath, SettingsText(*settings));
                }
            }
        }
        // Deleted only after the settings are written. If a run stops in between, the next call
        // finds the restored channel and merely removes the record.
        Platform::RemoveFile(parkedPath);
        return channel;
    } catch (...) {
        return std::nullopt;
    }
}

void LauncherUpdateBlock::WriteAtomically(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    // Appending with += adds no separator, so the temporary file is a sibling such as
    // settings.json.park.tmp.
    temporary += ".park.tmp";
    WriteFileAtomically(path, text, temporary);
}

}  // namespace QuendaLauncher
