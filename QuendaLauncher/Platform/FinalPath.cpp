/*
 * Turns a path into one comparable spelling by making it absolute and normal, resolving links in
 * the deepest ancestor that can be resolved and putting the leftover names back below it. Both
 * public functions share one upward walk and differ in a flag: the lenient one climbs past
 * whatever error it meets, the strict one only past parts that are missing or not a folder.
 */
#include "QuendaLauncher/Platform/FinalPath.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

fs::path WithoutTrailingSeparator(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

fs::path Resolve(const fs::path& path, bool strict) {
    if (path.empty()) {
        return {};
    }
    std::error_code error;
    fs::path full = fs::absolute(path, error);
    if (error) {
        full = path;
    }
    full = WithoutTrailingSeparator(full.lexically_normal());

    // Walks up until an ancestor resolves; the names left over are appended to it as they are,
    // since a part that does not exist has no link to follow.
    std::vector<fs::path> missing;
    fs::path existing = full;
    while (true) {
        fs::path resolved = fs::canonical(existing, error);
        if (!error) {
            // The names were collected from the leaf upwards: for /a/x/y with only /a present they
            // are y, x, so they go back in reverse.
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
                resolved /= *name;
            }
            return WithoutTrailingSeparator(resolved.lexically_normal());
        }
        if (strict && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
            ThrowSystemError(error, "Could not resolve '" + existing.string() + "'", existing);
        }
        if (!existing.has_relative_path()) {
            return full;
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

}  // namespace

fs::path FinalPath(const fs::path& path) {
    return Resolve(path, false);
}

fs::path CheckedFinalPath(const fs::path& path) {
    return Resolve(path, true);
}

}  // namespace QuendaLauncher::Platform
