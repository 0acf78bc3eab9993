#pragma once
// Files the launcher owns are replaced whole: readers and a crash at any moment see either
// the old content or the new one, never a mix.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"

namespace QuendaLauncher {

// A sibling of target named target + "." + 32 random hexadecimal digits + ".tmp".
std::filesystem::path TemporarySiblingOf(const std::filesystem::path& target);
// Whether candidate is named as TemporarySiblingOf(target) names one: what a write that stopped
// before its rename leaves.
bool IsTemporarySiblingOf(const std::filesystem::path& target, const std::filesystem::path& candidate);

// Removes from folder what writes stopped before their rename left there: temporary siblings
// (TemporarySiblingOf's form) of a file name that writes accepts. Each removed file is told to log
// in one line and returned. Nothing else is touched; a folder that cannot be read, or a file that
// cannot be removed, is left for the next start.
std::vector<std::filesystem::path> SweepStoppedWrites(
    const std::filesystem::path& folder, const std::function<bool(std::string_view name)>& writes,
    const std::function<void(const std::string& line)>& log);

// Writes content to a temporary sibling, flushes it, renames it over target and flushes the
// folder. On failure the temporary file is removed and target is left as it was. The new file has
// the mode of its access, whatever the mode of the file it replaces.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                         Platform::FileAccess access = Platform::FileAccess::Shared);
// The same through a temporary file of the caller's naming, in the target's folder.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                         const std::filesystem::path& temporary,
                         Platform::FileAccess access = Platform::FileAccess::Shared);

// A file's new content written to a temporary sibling while it arrives, and put in place only
// once the caller has found the whole of it right. The first failure to write ends the writing
// quietly, with nothing put in place: the caller then writes the content whole, which reports
// what is wrong.
class ArrivingFile {
public:
    static constexpr std::size_t HeadSize = 16;

    explicit ArrivingFile(std::filesystem::path target);
    // The temporary file, and the folders made for it, go unless it was put in place.
    ~ArrivingFile();
    ArrivingFile(const ArrivingFile&) = delete;
    ArrivingFile& operator=(const ArrivingFile&) = delete;

    // A piece of the content at its offset; offset 0 starts the content over, and a piece must
    // follow the one before it.
    void Write(std::int64_t offset, std::span<const std::uint8_t> piece) noexcept;
    // The first bytes of the content as written so far, at most HeadSize.
    std::span<const std::uint8_t> Head() const;
    // Flushes the file, renames it over the target and flushes the folder, when it holds exactly
    // length bytes and nothing failed; false, with the temporary file gone, otherwise.
    bool TryPlace(std::int64_t length) noexcept;
    // Stops the writing for good and removes what it wrote; nothing will be put in place.
    void Abandon() noexcept;

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::vector<std::filesystem::path> madeFolders_;  // the deepest first
    std::unique_ptr<Platform::PieceFile> file_;
    std::int64_t length_ = 0;
    std::array<std::uint8_t, HeadSize> head_{};
    bool failed_ = false;
};

// Copies source to a temporary sibling of target, flushes it and moves it to target without
// replacing an existing file. On failure the temporary file is removed and target never appears
// half-written.
void CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target,
                        Platform::FileAccess access = Platform::FileAccess::Shared);
// The same, replacing an existing target: it holds its old bytes or all of the new ones, never part.
void CopyFileOverAtomically(const std::filesystem::path& source, const std::filesystem::path& target,
                            Platform::FileAccess access = Platform::FileAccess::Shared);

// Moves a file that cannot be used out of the way under a new name beside it
// (name + "." + reason + "-" + UTC stamp + random suffix) and returns that name; the file is
// never deleted.
std::filesystem::path SetAside(const std::filesystem::path& file, std::string_view reason);

}  // namespace QuendaLauncher
