/*
 * Turns paths and hashes from release records into checked object keys. HashObjectPath goes
 * through ContentHashKey, so a malformed hash throws before any path is built.
 */
#include "QuendaLauncher/Models/ObjectPaths.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/SafePath.h"

namespace QuendaLauncher {

std::string CleanObjectPath(std::string_view sourcePath) {
    const std::size_t start = sourcePath.find_first_not_of("/\\");
    // Text made only of slashes, or empty, leaves nothing here, and the normalizer decides on that
    // empty path.
    const std::string_view relative =
        start == std::string_view::npos ? std::string_view() : sourcePath.substr(start);
    try {
        return NormalizeRelativePath(relative);
    } catch (const InvalidDataError&) {
        throw InvalidDataError("Unsafe source path: " + BoundForMessage(sourcePath, 200),
                               std::current_exception());
    }
}

std::string ContentHashKey(std::string_view hash) {
    auto key = NormalizeContentHash(hash);
    if (!key) {
        throw InvalidDataError("Invalid payload hash: " + BoundForMessage(hash, 100));
    }
    return std::move(*key);
}

std::string HashObjectPath(std::string_view prefix, std::string_view hash) {
    const std::string key = ContentHashKey(hash);
    std::string path(prefix);
    path += '/';
    // The key has 64 characters by now, so two can be taken: prefix "p" and hash "AB12…" give
    // "p/ab/ab12…".
    path.append(key, 0, 2);
    path += '/';
    path += key;
    return path;
}

}  // namespace QuendaLauncher
