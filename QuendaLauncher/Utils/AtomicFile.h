#pragma once
// Files the launcher owns are replaced whole: readers and a crash at any moment see either
// the old content or the new one, never a mix.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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
// folder. On failure the temporary file is removed and target is left as it was.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content);
// The same through a temporary file of the caller's naming, in the target's folder.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content,
                         const std::filesystem::path& temporary);

// Copies source to a temporary sibling of target, flushes it and moves it to target without
// replacing an existing file. On failure the temporary file is removed and target never appears
// half-written.
void CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);
// The same, replacing an existing target: it holds its old bytes or all of the new ones, never part.
void CopyFileOverAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves a file that cannot be used out of the way under a new name beside it
// (name + "." + reason + "-" + UTC stamp + random suffix) and returns that name; the file is
// never deleted.
std::filesystem::path SetAside(const std::filesystem::path& file, std::string_view reason);

}  // namespace QuendaLauncher
