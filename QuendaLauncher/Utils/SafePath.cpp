/*
 * Turns outside text into relative paths, file name parts and content hashes, or refuses it.
 * NormalizeRelativePath splits the text at either separator and gives each segment to
 * CheckSegment, which tests it as written and, if it holds a "%", again after decoding; the first
 * fault found goes to Reject, which throws. ResolveUnderRoot and CheckFileNameComponent both build
 * on that pass, so a rule added to SegmentFault reaches them too. The two hash functions stand
 * apart and report bad text through their return value.
 */
#include "QuendaLauncher/Utils/SafePath.h"

#include <algorithm>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Reject(std::string_view relative, std::string_view why) {
    throw InvalidDataError("Unsafe relative path '" + BoundForMessage(relative, 200) +
                           "': " + std::string(why));
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The segment with %XX sequences decoded, as a server would read it from a URL.
std::string PercentDecoded(std::string_view segment) {
    std::string decoded;
    decoded.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        // A "%" without two hex digits after it stays as it is. For "%2e" the digits give 2 * 16 +
        // 14 = 46, which is ".".
        if (segment[i] == '%' && i + 2 < segment.size()) {
            const int high = HexValue(segment[i + 1]);
            const int low = HexValue(segment[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(segment[i]);
    }
    return decoded;
}

// Windows opens a device for these names with any extension ("nul.txt"), which the game
// client, running there or under a compatibility layer, would do too.
bool IsDeviceName(std::string_view segment) {
    // Only the text before the first dot counts, less its trailing spaces, so "nul .txt" gives
    // "nul". A stem of spaces alone becomes empty, since npos + 1 is 0.
    std::string_view stem = segment.substr(0, segment.find('.'));
    stem = stem.substr(0, stem.find_last_not_of(' ') + 1);
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
        return true;
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Why a segment is refused, or nothing when it is acceptable.
std::string_view SegmentFault(std::string_view segment) {
    if (segment.empty()) {
        return "empty segment";
    }
    if (segment.find_first_not_of(". ") == std::string_view::npos) {
        return "dot segment";
    }
    if (IsDeviceName(segment)) {
        return "device name";
    }
    for (const char c : segment) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return "control character";
        }
        if (c == ':') {
            return "colon";
        }
        // NormalizeRelativePath has already split at raw separators, so one found here came from
        // decoding, as in "a%2Fb".
        if (c == '/' || c == '\\') {
            return "encoded separator";
        }
    }
    return {};
}

void CheckSegment(std::string_view relative, std::string_view segment) {
    std::string_view fault = SegmentFault(segment);
    if (fault.empty() && segment.find('%') != std::string_view::npos) {
        // The fault views a string literal, so it outlives the temporary decoded string.
        fault = SegmentFault(PercentDecoded(segment));
    }
    if (!fault.empty()) {
        Reject(relative, fault);
    }
}

}  // namespace

std::string NormalizeRelativePath(std::string_view relative) {
    if (relative.empty()) {
        Reject(relative, "empty");
    }
    if (relative.front() == '/' || relative.front() == '\\') {
        Reject(relative, "absolute");
    }
    if (relative.size() >= 2 && relative[1] == ':') {
        Reject(relative, "drive letter");
    }
    std::string normalised;
    normalised.reserve(relative.size());
    std::size_t start = 0;
    // Each pass takes one segment. A trailing separator leaves start at the end of the text, so
    // the last segment is empty and "a/" is refused; "a\b/c" comes out as "a/b/c".
    while (true) {
        const std::size_t end = relative.find_first_of("/\\", start);
        const std::string_view segment =
            relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        CheckSegment(relative, segment);
        if (!normalised.empty()) {
            normalised.push_back('/');
        }
        normalised.append(segment);
        if (end == std::string_view::npos) {
            return normalised;
        }
        start = end + 1;
    }
}

fs::path ResolveUnderRoot(const fs::path& root, std::string_view relative) {
    const fs::path result = root / fs::path(NormalizeRelativePath(relative));
    // Defence in depth: the lexical result must still lie below root.
    const fs::path normalRoot = root.lexically_normal();
    const fs::path normalResult = result.lexically_normal();
    const auto [rootEnd, resultAt] =
        std::mismatch(normalRoot.begin(), normalRoot.end(), normalResult.begin(), normalResult.end());
    // A root written with a trailing separator ends in an empty element: "/data/" gives "/",
    // "data", "", while "/data/a" has "a" in that place. A mismatch at that last empty element
    // still counts as a full prefix.
    const bool rootIsPrefix =
        rootEnd == normalRoot.end() || (std::next(rootEnd) == normalRoot.end() && rootEnd->empty());
    if (!rootIsPrefix || normalResult == normalRoot) {
        Reject(relative, "outside the root");
    }
    return result;
}

std::string_view CheckFileNameComponent(std::string_view text) {
    if (text.find_first_of("/\\") != std::string_view::npos) {
        Reject(text, "separator in a file name");
    }
    // Called for its exception only: with a single segment the normalised text equals the input.
    NormalizeRelativePath(text);
    return text;
}

bool IsContentHash(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> NormalizeContentHash(std::string_view text) {
    if (text.size() != 64) {
        return std::nullopt;
    }
    std::string lower(text);
    for (char& c : lower) {
        // HexValue takes both cases, so after this test just A to F need changing.
        if (HexValue(c) < 0) {
            return std::nullopt;
        }
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace QuendaLauncher
