/*
 * Writes, copies and sets aside files so that the final name appears by a single rename.
 * ThroughTemporary runs the sequence for content that is at hand: make the temporary sibling,
 * rename it, flush the folder. ArrivingFile spreads the same sequence over several calls: Write
 * from offset 0 onwards, then TryPlace or Abandon. SweepStoppedWrites later finds what an
 * interrupted run left, relying on the exact name form that TemporarySiblingOf produces, so the
 * two must change together.
 */
#include "QuendaLauncher/Utils/AtomicFile.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/Guid.h"

namespace QuendaLauncher {
namespace fs = std::filesystem;

fs::path TemporarySiblingOf(const fs::path& target) {
    fs::path temporary = target;
    // += extends the file name instead of adding a path component, so the temporary file stays in
    // the target's folder and the later rename does not cross file systems.
    temporary += "." + Guid::New().ToCompactString() + ".tmp";
    return temporary;
}

bool IsTemporarySiblingOf(const fs::path& target, const fs::path& candidate) {
    const std::string prefix = target.filename().string() + ".";
    const std::string name = candidate.filename().string();
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 32;
    // The exact length comes first: it keeps prefix and suffix from overlapping and the substr
    // below in range. For "a.txt" a name must have 6 + 32 + 4 = 42 characters.
    if (name.size() != prefix.size() + digits + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
        return false;
    }
    return name.substr(prefix.size(), digits).find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<fs::path> SweepStoppedWrites(const fs::path& folder,
                                         const std::function<bool(std::string_view name)>& writes,
                                         const std::function<void(const std::string& line)>& log) {
    // "." + 32 digits + ".tmp" after the name of the file that was being written.
    constexpr std::size_t kTemporaryTail = 37;
    std::vector<fs::path> removed;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An error in opening or advancing ends the loop, and what was removed until then is still
    // returned.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path& candidate = entries->path();
        const std::string name = candidate.filename().string();
        std::error_code statusError;
        // A name of 37 characters or fewer would leave no target name. symlink_status does not
        // follow links, so a link is skipped even when it points to a regular file.
        if (name.size() <= kTemporaryTail ||
            !fs::is_regular_file(fs::symlink_status(candidate, statusError))) {
            continue;
        }
        // Cutting the tail gives the target back: 42 characters leave the 5 of "a.txt". The full
        // name is then checked against it before writes is asked.
        const std::string target = name.substr(0, name.size() - kTemporaryTail);
        if (!IsTemporarySiblingOf(folder / target, candidate) || !writes(target)) {
            continue;
        }
        // A failure concerns this one file; the sweep goes on with the next.
        try {
            if (Platform::RemoveFile(candidate)) {
                removed.push_back(candidate);
                log("Removed stopped write: " + candidate.string());
            }
        } catch (const std::exception& failure) {
            log("Could not remove stopped write: " + candidate.string() + ": " + failure.what());
        }
    }
    return removed;
}

void WriteFileAtomically(const fs::path& target, std::string_view content, Platform::FileAccess access) {
    WriteFileAtomically(target, content, TemporarySiblingOf(target), access);
}

ArrivingFile::ArrivingFile(fs::path target) : target_(std::move(target)) {}

ArrivingFile::~ArrivingFile() {
    Abandon();
}

void ArrivingFile::Write(std::int64_t offset, std::span<const std::uint8_t> piece) noexcept {
    if (failed_) {
        return;
    }
    try {
        if (offset == 0) {
            // The first piece at offset 0 makes the file; a later one keeps the same temporary
            // file and empties it.
            if (file_ == nullptr) {
                temporary_ = TemporarySiblingOf(target_);
                std::error_code error;
                // Missing folders are noted before they are made, from the deepest up to the first
                // that exists. With only /a present, a target /a/b/c/f notes /a/b/c, then /a/b.
                // The comparison with the parent stops the walk at the root.
                for (fs::path folder = target_.parent_path();
                     !folder.empty() && folder != folder.parent_path() && !fs::exists(folder, error);
                     folder = folder.parent_path()) {
                    madeFolders_.push_back(folder);
                }
                Platform::CreateDirectories(target_.parent_path());
                file_ = std::make_unique<Platform::PieceFile>(temporary_);
            } else {
                file_->Truncate(0);
            }
            length_ = 0;
        } else if (file_ == nullptr || offset != length_) {
            // Caught below like a failed write, so a gap or a repeated piece abandons the file.
            throw std::logic_error("a piece out of order");
        }
        file_->WriteAt(static_cast<std::uint64_t>(offset), piece);
        // Fills the head across small pieces: with 10 bytes written, a piece of 20 adds only its
        // first 6, at positions 10 to 15. This needs length_ as it was before the piece.
        if (length_ < std::int64_t{HeadSize}) {
            const auto at = static_cast<std::size_t>(length_);
            std::copy_n(piece.begin(), std::min(piece.size(), HeadSize - at), head_.begin() + at);
        }
        length_ += static_cast<std::int64_t>(piece.size());
    } catch (...) {
        Abandon();
    }
}

// A view into this object: it must not outlive it, and a restart at offset 0 changes what it
// shows.
std::span<const std::uint8_t> ArrivingFile::Head() const {
    return std::span<const std::uint8_t>(head_).first(
        static_cast<std::size_t>(std::min<std::int64_t>(length_, std::int64_t{HeadSize})));
}

bool ArrivingFile::TryPlace(std::int64_t length) noexcept {
    // file_ is also null after a successful placing, so a second call returns false; Abandon then
    // finds no temporary file or folder to remove and the placed file stays.
    if (failed_ || file_ == nullptr || length_ != length) {
        Abandon();
        return false;
    }
    try {
        // The bytes must reach the disk before the rename, or a crash could leave the target's
        // name on incomplete content.
        file_->SyncAndClose();
        file_.reset();
        Platform::ReplaceFile(temporary_, target_);
        // From here the file and its folders belong to the target, so a later Abandon, including
        // the destructor's, must find nothing to remove.
        temporary_.clear();
        madeFolders_.clear();
        Platform::FlushDirectory(target_.parent_path());
        return true;
    } catch (...) {
        Abandon();
        return false;
    }
}

// May run repeatedly and after success: each step clears what it handled. The open file is let go
// before its name is removed.
void ArrivingFile::Abandon() noexcept {
    failed_ = true;
    file_.reset();
    if (!temporary_.empty()) {
        try {
            Platform::RemoveFile(temporary_);
        } catch (...) {
            // Left for the sweep of stopped writes at the next start.
        }
        temporary_.clear();
    }
    // Deepest first, so that a parent is already empty when its turn comes.
    for (const fs::path& folder : madeFolders_) {
        std::error_code error;
        fs::remove(folder, error);  // only while it is empty
    }
    madeFolders_.clear();
}

namespace {

// Makes the temporary file, puts it in place, and flushes the folder so the new name survives a
// crash; on failure the temporary file goes and the target is as it was.
template <typename Make, typename Place>
void ThroughTemporary(const fs::path& target, const fs::path& temporary, Make make, Place place) {
    try {
        make();
        place();
    } catch (...) {
        try {
            Platform::RemoveFile(temporary);
        } catch (...) {
            // The original failure is the one worth reporting.
        }
        throw;
    }
    // Outside the try block because the temporary name no longer exists once place has succeeded.
    Platform::FlushDirectory(target.parent_path());
}

}  // namespace

void WriteFileAtomically(const fs::path& target, std::string_view content, const fs::path& temporary,
                         Platform::FileAccess access) {
    ThroughTemporary(
        target, temporary, [&] { Platform::WriteNewFile(temporary, content, /*exclusive=*/true, access); },
        [&] { Platform::ReplaceFile(temporary, target); });
}

void CopyFileAtomically(const fs::path& source, const fs::path& target, Platform::FileAccess access) {
    const fs::path temporary = TemporarySiblingOf(target);
    // The final move itself refuses an existing target, so one that appears while the copy runs is
    // kept too.
    ThroughTemporary(
        target, temporary, [&] { Platform::CopyFileNoReplace(source, temporary, access); },
        [&] { Platform::MoveNoReplace(temporary, target); });
}

void CopyFileOverAtomically(const fs::path& source, const fs::path& target, Platform::FileAccess access) {
    const fs::path temporary = TemporarySiblingOf(target);
    ThroughTemporary(
        target, temporary, [&] { Platform::CopyFileNoReplace(source, temporary, access); },
        [&] { Platform::ReplaceFile(temporary, target); });
}

fs::path SetAside(const fs::path& file, std::string_view reason) {
    // fmt 9 formats a system_clock time point in local time; the stamp is UTC.
    const std::tm now = fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    fs::path aside = file;
    // The random digits keep apart files set aside within the same second, and the move below
    // would not overwrite an earlier one anyway.
    aside += fmt::format(".{}-{:%Y%m%d%H%M%S}-{}", reason, now, Guid::New().ToCompactString().substr(0, 8));
    Platform::MoveNoReplace(file, aside);
    Platform::FlushDirectory(file.parent_path());
    return aside;
}

}  // namespace QuendaLauncher
