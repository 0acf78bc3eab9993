#pragma once
// One file that an integrity check found wrong, carried from the check to the repair.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

struct FileEntry;
struct PckContainerEntry;
struct PckInnerFileEntry;

struct FileHashInfo {
    std::string Hash;  // expected SHA-256; empty for an inner file the release does not list
    std::string Path;  // regular file or container, or the inner path of a file in a container
    std::optional<std::string> ContainerPath;  // for a file in a container: its path with "/"
    std::optional<std::int64_t> Size;

    static FileHashInfo From(const FileEntry& file);
    static FileHashInfo From(const PckContainerEntry& container);
    // An inner file: its path with "\\" turned into "/" and leading "/" removed, in the
    // container at containerPath.
    static FileHashInfo From(const PckInnerFileEntry& file, std::string_view containerPath);

    // "<hash> <size> <path>", or "<hash> <path>" without a size; for logs and diagnostics.
    std::string ToString() const;

    friend bool operator==(const FileHashInfo&, const FileHashInfo&) = default;
};

}  // namespace QuendaLauncher
