/*
 * Decides by name whether a client path is left out of verification and removal. The path is
 * brought to forward slashes, compared as a whole with a few fixed paths, then split into segments
 * and matched against folder and file lists without regard to ASCII letter case. The disk is
 * consulted for a single path only; the other rules depend on the text alone.
 */
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

// Matched against each segment at any depth, so "a/Logs/b.txt" is excluded, and so is a file that
// itself bears one of these names.
constexpr std::array<std::string_view, 4> ExcludedFolders = {"temp", "logs", "tk-diagnostics", ".next"};
constexpr std::array<std::string_view, 4> ExcludedUserDataFolders = {"GMLog", "Msg", "cache", "character"};
// These count only directly below userdata: "userdata/accounts.txt" is excluded,
// "userdata/x/accounts.txt" is not.
constexpr std::array<std::string_view, 6> ExcludedUserDataFiles = {
    "accounts.txt",         "client-version.txt", "SystemSettings.ini",
    "tarnesk-settings.ini", "tarnesk.ini",        "sysinfo.ini"};
// The client rewrites these when the player picks a server.
constexpr std::array<std::string_view, 3> ServerSelectionFiles = {
    "userdata/currentserver.ini", "userdata/server/e8f24c91.dat", "userdata/server/serverlist.txt"};

template <std::size_t N>
bool InList(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(),
                       [text](std::string_view entry) { return EqualsIgnoringAsciiCase(entry, text); });
}

std::string WithForwardSlashes(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Returns views into the given path, so its text must outlive the result. Empty and blank segments
// are dropped.
std::vector<std::string_view> Segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view segment = Trim(path.substr(start, end - start));
        if (!segment.empty()) {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    return segments;
}

}  // namespace

bool IsVerifyExcluded(std::string_view path, const std::optional<std::filesystem::path>& clientFolder) {
    const std::string text = WithForwardSlashes(path);
    if (clientFolder && EqualsIgnoringAsciiCase(text, "userdata/project.ini")) {
        std::error_code error;
        // The error_code form does not throw for a file that cannot be queried; it is treated as
        // absent and the remaining rules decide.
        if (std::filesystem::is_regular_file(*clientFolder / "userdata" / "project.ini", error)) {
            return true;
        }
    }
    if (InList(ServerSelectionFiles, text)) {
        return true;
    }
    const std::vector<std::string_view> segments = Segments(text);
    if (std::any_of(segments.begin(), segments.end(),
                    [](std::string_view segment) { return InList(ExcludedFolders, segment); })) {
        return true;
    }
    // Takes the first segment with this name, wherever it stands, so the folder need not be at the
    // top of the path.
    const auto userData = std::find_if(segments.begin(), segments.end(), [](std::string_view segment) {
        return EqualsIgnoringAsciiCase(segment, "userdata");
    });
    // The userdata folder itself, with nothing after it, is not excluded.
    if (userData == segments.end() || userData + 1 == segments.end()) {
        return false;
    }
    const std::string_view next = *(userData + 1);
    // A folder name excludes the entry and whatever lies below it, as in "userdata/cache/a/b.bin";
    // a file name must be the last segment.
    return InList(ExcludedUserDataFolders, next) ||
           (userData + 2 == segments.end() && InList(ExcludedUserDataFiles, next));
}

}  // namespace QuendaLauncher
