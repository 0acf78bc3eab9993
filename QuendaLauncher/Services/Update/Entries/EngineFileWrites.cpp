#include "QuendaLauncher/Services/Update/Entries/EngineFileWrites.h"

#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Utils/AtomicFile.h"

namespace fs = std::filesystem;

namespace QuendaLauncher::EngineFileWrites {

namespace {

void CreateParentFolder(const fs::path& path) {
    if (path.has_parent_path()) {
        Platform::CreateDirectories(path.parent_path());
    }
}

}  // namespace

void WriteBytesToPath(const fs::path& target, std::span<const std::uint8_t> bytes, std::stop_token token) {
    ThrowIfStopRequested(token);
    CreateParentFolder(target);
    // The rename replaces the directory entry, not the old file's content: a read-only target
    // goes as any other, and the new file carries the temporary file's own permissions.
    WriteFileAtomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void WriteInstallArchiveTempMeta(const fs::path& metaPath, const InstallArchiveEntry& entry,
                                 std::stop_token token) {
    ThrowIfStopRequested(token);
    CreateParentFolder(metaPath);
    WriteFileAtomically(metaPath, entry.ResumeKey());
}

}  // namespace QuendaLauncher::EngineFileWrites
