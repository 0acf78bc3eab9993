#pragma once
// Reads the game client's INI files and merges values into them in place: only the values of
// the given keys change; every other byte of the file (comments, order, spacing, line breaks,
// encoding and byte-order mark) stays as it was, and a file that would not change is not written.

#include <cstdint>
#include <filesystem>

#include "QuendaLauncher/Services/GameClient/IniSections.h"

namespace QuendaLauncher {

class IniFileService {
public:
    // Files larger than this are not the client's settings; they are refused rather than loaded.
    static constexpr std::uintmax_t MaxFileBytes = 16u << 20;

    // The sections of a file; empty when it is missing, unreadable or not valid in the encoding
    // its byte-order mark names (logged, never raised).
    IniSections Read(const std::filesystem::path& path) const;

    // The same for a reader that must tell a damaged file from one it could not reach: empty
    // when the file is missing; raises I/O and access failures as they are, and InvalidDataError
    // for a file that is too large or not valid in the encoding its byte-order mark names.
    IniSections ReadOrRaise(const std::filesystem::path& path) const;

    // Writes the updates (section → key → value) into the file through a complete temporary
    // file. Raises I/O and access failures, and InvalidDataError for a file with a byte-order mark
    // whose bytes are invalid in that encoding.
    void Merge(const std::filesystem::path& path, const IniSections& updates) const;

    // The pure parts, for callers that hold the bytes themselves.
    static IniSections Parse(std::u32string_view text);
    static std::u32string MergeText(std::u32string_view text, const IniSections& updates);
};

}  // namespace QuendaLauncher
