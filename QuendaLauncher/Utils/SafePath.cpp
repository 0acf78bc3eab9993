#include "QuendaLauncher/Utils/SafePath.h"

#include <algorithm>

#include "QuendaLauncher/Utils/Failures.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Reject(std::string_view relative, std::string_view why) {
    throw InvalidDataError("Unsafe relative path '" + BoundForMessage(relative, 200) +
                           "': " + std::string(why));
}

}  // namespace

fs::path ResolveUnderRoot(const fs::path& root, std::string_view relative) {
    if (relative.empty()) {
        Reject(relative, "empty");
    }
    if (relative.front() == '/' || relative.front() == '\\') {
        Reject(relative, "absolute");
    }
    if (relative.size() >= 2 && relative[1] == ':') {
        Reject(relative, "drive letter");
    }
    fs::path result = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = relative.find_first_of("/\\", start);
        const std::string_view segment =
            relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty()) {
            Reject(relative, "empty segment");
        }
        if (segment == "." || segment == "..") {
            Reject(relative, "dot segment");
        }
        for (const char c : segment) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                Reject(relative, "control character");
            }
            if (c == ':') {
                Reject(relative, "colon");
            }
        }
        result /= fs::path(std::string(segment));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    // Defence in depth: the lexical result must still lie below root.
    const fs::path normalRoot = root.lexically_normal();
    const fs::path normalResult = result.lexically_normal();
    const auto [rootEnd, resultAt] =
        std::mismatch(normalRoot.begin(), normalRoot.end(), normalResult.begin(), normalResult.end());
    const bool rootIsPrefix =
        rootEnd == normalRoot.end() || (std::next(rootEnd) == normalRoot.end() && rootEnd->empty());
    if (!rootIsPrefix || normalResult == normalRoot) {
        Reject(relative, "outside the root");
    }
    return result;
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

}  // namespace QuendaLauncher
