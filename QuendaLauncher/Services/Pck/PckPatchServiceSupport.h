#pragma once
// Small pieces that the patch service's source files share; not part of its interface.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>

#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckLibraryFailures.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"

namespace QuendaLauncher::PckSupport {

// Runs work that reaches into the archive library, whose failures become the launcher's, so
// callers see one kind of cancellation (and of every other failure) whatever layer noticed it.
template <typename Work>
auto WithLauncherCancellation(const std::stop_token& token, Work work) {
    ThrowIfStopRequested(token);
    return CallArchiveLibrary(work);
}

// Closes the opened archive on every exit.
struct OpenedArchive {
    Quenda::Data::Pck::PckMutableArchive Archive;
    ~OpenedArchive() { Archive.Dispose(); }
};

// Whether a file is there; an empty path or one that cannot be looked at counts as absent.
inline bool Exists(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error);
}

// The length of a file; 0 when it is not there.
inline std::int64_t LengthOf(const std::filesystem::path& path) {
    return static_cast<std::int64_t>(Platform::FileSize(path).value_or(0));
}

// Opens an archive for change. Journal writes of the launcher that stopped before their rename
// left temporary files beside it; they go at the moment the library settles its own leftovers.
inline Quenda::Data::Pck::PckMutableArchive OpenArchive(Quenda::Data::Pck::PckArchiveService& archives,
                                                        const std::filesystem::path& path,
                                                        std::stop_token token) {
    PckTransactionJournals::RemoveStoppedJournalWrites(path);
    return archives.OpenArchive(path, std::move(token));
}

// A path stored in a journal.
inline std::filesystem::path PathOf(const Json::String& text) {
    return std::filesystem::path(std::string(Json::Text(text)));
}

}  // namespace QuendaLauncher::PckSupport
