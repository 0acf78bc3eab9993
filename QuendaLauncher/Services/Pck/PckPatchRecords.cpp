/*
 * Gives index rows and repair records a log text, builds the message of the unreadable-container
 * failure, and brings inner paths and archive file names to the forms in which they are compared.
 * The two path forms do not mix: NormalizeInnerPath keeps the letter case, UpsertKey folds it and
 * turns the separators the other way, so a result of one must not be looked up among results of
 * the other.
 */
#include "QuendaLauncher/Services/Pck/PckPatchRecords.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

std::string PckIndexEntry::ToString() const {
    return fmt::format("PckIndexEntry {{ InnerPath = {}, Size = {} }}", InnerPath, Size);
}

std::string RepairedFileInfo::ToString() const {
    return fmt::format(
        "RepairedFileInfo {{ InnerPath = {}, LoadData = std::function<Bytes(std::stop_token)>, Size = {} }}",
        InnerPath, Size);
}

// The base class is built before the members, so the message is formatted while both strings are
// still whole; only afterwards are they moved away.
PckContainerUnreadableError::PckContainerUnreadableError(std::string archivePath, int failedReads,
                                                         int attemptedReads, std::string sample)
    : IoError(
          fmt::format("PCK container is not decryptable as a whole: {}; failedReads={}, attemptedReads={}, "
                      "sample={}",
                      archivePath, failedReads, attemptedReads, sample)),
      archivePath_(std::move(archivePath)),
      failedReads_(failedReads),
      attemptedReads_(attemptedReads),
      sample_(std::move(sample)) {}

std::string PckNames::NormalizeInnerPath(std::string_view path) {
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    // An empty path, or one made of separators alone, has no such position and becomes the empty
    // string.
    const std::size_t start = normal.find_first_not_of('/');
    return start == std::string::npos ? std::string() : normal.substr(start);
}

std::string PckNames::UpsertKey(std::string_view innerPath) {
    std::string key(innerPath);
    std::replace(key.begin(), key.end(), '/', '\\');
    key = ToLowerInvariant(key);
    const std::size_t start = key.find_first_not_of('\\');
    return start == std::string::npos ? std::string() : key.substr(start);
}

std::string PckNames::GetLogicalArchiveName(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string upper = ToUpperInvariant(name);
    if (upper.ends_with(".PCK.NEW") || upper.ends_with(".PCK.OLD")) {
        // Both endings to drop are four characters long: "Data.pck.NEW" has 12 and keeps 8,
        // "Data.pck". The upper-case copy serves the test only, so the result keeps the file's own
        // letter case.
        return name.substr(0, name.size() - 4);
    }
    return name;
}

}  // namespace QuendaLauncher
