#include "QuendaLauncher/Platform/FinalPath.h"

#include <system_error>
#include <vector>

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

fs::path WithoutTrailingSeparator(fs::path path) {
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

}  // namespace

fs::path FinalPath(const fs::path& path) {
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
    // since a part that does not exist (or cannot be read) has no link to follow.
    std::vector<fs::path> missing;
    fs::path existing = full;
    while (true) {
        fs::path resolved = fs::canonical(existing, error);
        if (!error) {
            for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
                resolved /= *name;
            }
            return WithoutTrailingSeparator(resolved.lexically_normal());
        }
        if (!existing.has_relative_path()) {
            return full;
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
}

}  // namespace QuendaLauncher::Platform
