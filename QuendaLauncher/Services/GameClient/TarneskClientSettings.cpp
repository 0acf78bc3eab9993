/*
 * Edits single values in the client's settings files and copies files from earlier names to newer
 * ones. Pure text functions find or flip a value; the file functions around them read the text,
 * compute the change and write it back only when something changed. GetSystemSettingsPath makes
 * the copies before it switches the crash uploader on, so the switch meets the copied file.
 * Presence is handled apart from that, once per game folder, and the caller's handled list carries
 * the memory between calls. Copy failures reach the caller, while standard exceptions during an
 * edit are logged and swallowed.
 */
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientSettingsFile.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;

std::string_view DiscordPresenceFileResultName(DiscordPresenceFileResult result) {
    switch (result) {
        case DiscordPresenceFileResult::NoFile:
            return "NoFile";
        case DiscordPresenceFileResult::Switched:
            return "Switched";
        case DiscordPresenceFileResult::AlreadyOn:
            return "AlreadyOn";
        case DiscordPresenceFileResult::KeyAbsent:
            return "KeyAbsent";
        case DiscordPresenceFileResult::OtherValue:
            return "OtherValue";
        case DiscordPresenceFileResult::Failed:
            return "Failed";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "Unknown";
}

namespace {

bool IsBlankOrTab(char32_t c) {
    return c == U' ' || c == U'\t';
}

std::size_t SkipBlanks(std::u32string_view line, std::size_t at) {
    return ClientSettingsFile::Skip(line, at, IsBlankOrTab);
}

std::optional<std::size_t> AfterKeyAndEquals(std::u32string_view line, std::string_view key) {
    return ClientSettingsFile::AfterKeyAndEquals(line, key, IsBlankOrTab);
}

// Splitting at line feeds leaves the carriage return of a CRLF ending on the line. Without this
// cut, "0\r" would fail the test that only blanks follow the zero.
std::u32string_view WithoutCarriageReturn(std::u32string_view line) {
    if (!line.empty() && line.back() == U'\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool IsMissing(const fs::path& path) {
    std::error_code error;
    // The error_code overload returns false on failure, so a path that cannot be examined counts
    // as missing, and the callers then skip it instead of raising.
    return !fs::exists(path, error);
}

// Gives one spelling per folder without touching links: "/games/x/../client/" becomes
// "/games/client". If the absolute path cannot be formed, the given path is normalised as it
// stands. Letter case is kept here and folded only when keys are compared.
std::string FolderKey(const fs::path& gameFolder) {
    std::error_code error;
    const fs::path absolute = fs::absolute(gameFolder, error);
    std::string key = (error ? gameFolder : absolute).lexically_normal().string();
    while (!key.empty() && (key.back() == '/' || key.back() == '\\')) {
        key.pop_back();
    }
    return key;
}

}  // namespace

std::u32string TarneskClientSettings::SwitchCrashUploaderOn(std::u32string_view text) {
    std::u32string switched(text);
    std::size_t lineStart = 0;
    for (const std::u32string_view line : ClientSettingsFile::SplitAtLineFeeds(text)) {
        // The value is a single 0 followed only by blanks and the line's end: "00" or "0 ; note" stay.
        const std::u32string_view content = WithoutCarriageReturn(line);
        if (const auto afterEquals = AfterKeyAndEquals(content, "CrashUploader")) {
            const std::size_t zero = SkipBlanks(content, *afterEquals);
            // For "CrashUploader = 0" the zero stands at index 16 and the blanks after it end at
            // 17, the line's size, so it is switched. In "00" the second skip stops at once on the
            // other zero, short of the end, and the line stays.
            if (zero < content.size() && content[zero] == U'0' &&
                SkipBlanks(content, zero + 1) == content.size()) {
                // One character replaces one character, so the offsets of the lines still to come
                // remain valid in the copy. The content starts where its line starts, which is why
                // lineStart + zero is the position in the whole text.
                switched[lineStart + zero] = U'1';
            }
        }
        // The extra 1 stands for the line feed that the split removed.
        lineStart += line.size() + 1;
    }
    return switched;
}

// Walks the lines with a flag for being inside the wanted section and stops at the first presence
// key found there. With "[Integrations]\nDiscordPresence = 00" the second line begins at 15 and
// its digits at 18, so the answer is Position 33 and Length 2.
TarneskClientSettings::PresenceValue TarneskClientSettings::FindDiscordPresenceValue(
    std::u32string_view text) {
    bool inside = false;
    std::size_t lineStart = 0;
    bool first = true;
    for (const std::u32string_view line : ClientSettingsFile::SplitAtLineFeeds(text)) {
        std::u32string_view content = WithoutCarriageReturn(line);
        std::size_t offset = lineStart;
        if (first) {
            // A leading mark would hide a section header on the first line. The offset moves by
            // the same amount, so positions still count from the start of the unstripped text.
            const std::size_t mark = ClientSettingsFile::LeadingMarkLength(content);
            content.remove_prefix(mark);
            offset += mark;
            first = false;
        }
        lineStart += line.size() + 1;

        const std::size_t start = SkipBlanks(content, 0);
        if (start < content.size() && content[start] == U'[') {
            // The next header ends the search, so a second section of the same name further down
            // is not looked at.
            if (inside) {
                return {DiscordPresenceFileResult::KeyAbsent};
            }
            const std::size_t close = content.find(U']', start + 1);
            // A header without its closing bracket is skipped and leaves inside as false, since a
            // line met while inside has already returned above.
            if (close != std::u32string_view::npos) {
                std::u32string_view name = content.substr(start + 1, close - start - 1);
                while (!name.empty() && IsBlankOrTab(name.front())) {
                    name.remove_prefix(1);
                }
                while (!name.empty() && IsBlankOrTab(name.back())) {
                    name.remove_suffix(1);
                }
                inside = ClientSettingsFile::EqualsAsciiWord(name, "Integrations");
            }
            continue;
        }
        if (!inside) {
            continue;
        }
        const auto afterEquals = AfterKeyAndEquals(content, "DiscordPresence");
        if (!afterEquals) {
            continue;
        }
        const std::size_t digits = SkipBlanks(content, *afterEquals);
        std::size_t end = digits;
        while (end < content.size() && content[end] >= U'0' && content[end] <= U'9') {
            ++end;
        }
        // No digit after the equals sign, as with "true" or an empty value, is reported and left
        // alone.
        if (end == digits) {
            return {DiscordPresenceFileResult::OtherValue};
        }
        // In "007" the first non-zero digit lies before end, so presence counts as on. In "00" the
        // search gives end or npos, neither of which is below end, and the run goes on to be
        // replaced.
        if (content.find_first_not_of(U'0', digits) < end) {
            return {DiscordPresenceFileResult::AlreadyOn};
        }
        return {std::nullopt, offset + digits, end - digits};
    }
    return {DiscordPresenceFileResult::KeyAbsent};
}

void TarneskClientSettings::MigrateFile(const fs::path& folder, std::string_view earlier,
                                        std::string_view newer) {
    const fs::path from = folder / earlier;
    const fs::path to = folder / newer;
    if (!IsMissing(to) || IsMissing(from)) {
        return;
    }
    // Copying under a temporary name and then moving keeps a half-copied file from ever standing
    // under the newer name, where the check above would take it for a finished migration.
    const fs::path temporary = ClientSettingsFile::TemporaryFor(to, ".migration-");
    const auto removeTemporary = [&] {
        try {
            Platform::RemoveFile(temporary);
        } catch (...) {
            // The failure of the copy is the one worth reporting.
        }
    };
    try {
        Platform::CopyFileNoReplace(from, temporary);
        Platform::MoveNoReplace(temporary, to);
        Platform::FlushDirectory(folder);
    } catch (const IoError&) {
        removeTemporary();
        if (!IsMissing(to)) {
            return;  // another writer made the file meanwhile
        }
        throw;
    } catch (...) {
        removeTemporary();
        throw;
    }
}

fs::path TarneskClientSettings::GetSystemSettingsPath(const fs::path& gameFolder) {
    const fs::path userData = gameFolder / UserDataFolder;
    MigrateFile(userData, EarlierSystemSettingsName, SystemSettingsName);
    MigrateFile(userData, EarlierProjectSettingsName, ProjectSettingsName);
    // Both names are treated, because the copy leaves the earlier file in place. A missing file is
    // passed over, and a standard exception in one does not keep the other from being tried.
    EnableCrashUploader(userData / ProjectSettingsName);
    EnableCrashUploader(userData / EarlierProjectSettingsName);
    return userData / SystemSettingsName;
}

void TarneskClientSettings::EnableCrashUploader(const fs::path& file) {
    try {
        if (IsMissing(file)) {
            return;
        }
        ClientSettingsText text = ClientSettingsFile::Read(file, /*acceptUtf16=*/false);
        std::u32string switched = SwitchCrashUploaderOn(text.Text);
        // An unchanged text returns before the write, so repeated starts do not touch the file.
        if (switched == text.Text) {
            return;
        }
        text.Text = std::move(switched);
        ClientSettingsFile::Write(file, text, ClientSettingsFile::TemporaryFor(file, ".crash-"));
        Logger::Info("Crash reporting switched on in " + file.filename().string());
    } catch (const std::exception& failure) {
        Logger::Warning("Crash reporting setting not updated in " + file.filename().string() + ": " +
                        BoundForMessage(failure.what()));
    }
}

DiscordPresenceFileResult TarneskClientSettings::EnableDiscordPresence(const fs::path& file) {
    try {
        if (IsMissing(file)) {
            return DiscordPresenceFileResult::NoFile;
        }
        ClientSettingsText text = ClientSettingsFile::Read(file, /*acceptUtf16=*/true);
        const PresenceValue found = FindDiscordPresenceValue(text.Text);
        // A set Result means there is nothing to write; Position and Length carry meaning only
        // when it is empty.
        if (found.Result) {
            return *found.Result;
        }
        // The run of zeros becomes the single digit 1.
        text.Text[found.Position] = U'1';
        // Length is at least 1 here, so the count cannot wrap below zero. For "000" two characters
        // go and "1" remains; for "0" nothing is erased.
        text.Text.erase(found.Position + 1, found.Length - 1);
        ClientSettingsFile::Write(file, text, ClientSettingsFile::TemporaryFor(file, ".discord-"));
        return DiscordPresenceFileResult::Switched;
    } catch (const std::exception& failure) {
        Logger::Warning("Discord status setting not updated in " + file.filename().string() + ": " +
                        BoundForMessage(failure.what()));
        return DiscordPresenceFileResult::Failed;
    }
}

bool TarneskClientSettings::EnableDiscordPresenceOnce(const fs::path& gameFolder,
                                                      std::vector<std::string>& handled, bool allowed) {
    const std::string key = FolderKey(gameFolder);
    const std::string upperKey = ToUpperInvariant(key);
    // Entries keep the spelling they were added with, so both sides are folded to upper case for
    // the comparison. This test comes before the allowed check, so a handled folder is reported as
    // such whatever the player's setting.
    if (std::any_of(handled.begin(), handled.end(),
                    [&](const std::string& folder) { return ToUpperInvariant(folder) == upperKey; })) {
        Logger::Info(
            "Discord status in game: already switched on once for this game folder, files not touched");
        return false;
    }
    if (!allowed) {
        Logger::Info(
            "Discord status in game: not switched on, the player turned Discord status off in launcher "
            "Settings");
        return false;
    }
    const fs::path userData = gameFolder / UserDataFolder;
    const DiscordPresenceFileResult project = EnableDiscordPresence(userData / ProjectSettingsName);
    const DiscordPresenceFileResult earlier = EnableDiscordPresence(userData / EarlierProjectSettingsName);
    Logger::Info("Discord status in game, one-time check: " + std::string(ProjectSettingsName) + "=" +
                 std::string(DiscordPresenceFileResultName(project)) + ", " +
                 std::string(EarlierProjectSettingsName) + "=" +
                 std::string(DiscordPresenceFileResultName(earlier)));
    // Only the file under this service's name decides; a missing or failed one is tried again next time.
    if (project == DiscordPresenceFileResult::NoFile || project == DiscordPresenceFileResult::Failed) {
        return false;
    }
    // AlreadyOn, KeyAbsent and OtherValue also count as handled, so a value later set back to 0 is
    // not switched again. The caller must store the list when true is returned, or the next run
    // starts afresh.
    handled.push_back(key);
    return true;
}

}  // namespace QuendaLauncher
