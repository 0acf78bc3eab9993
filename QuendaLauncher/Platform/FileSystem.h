#pragma once
// File operations with the semantics the launcher relies on (append, exclusive create,
// replace, move without overwrite, flush of file and folder), raising the failure hierarchy.
// Every call passes one fault hook first, so tests can make any step fail as a locked,
// denied or full disk would, even when they run as root.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Platform/Descriptor.h"

namespace QuendaLauncher::Platform {

enum class FileOperation { Read, Write, Append, Create, Move, Remove, CreateDirectory, Copy, Query };

// Returns 0 to let the operation run, or the errno value it fails with.
using FileFaultHook = std::function<int(FileOperation operation, const std::filesystem::path& path)>;

// Installs a hook for the whole process while the object lives, then restores the one
// before it (tests only).
class ScopedFileFault {
public:
    explicit ScopedFileFault(FileFaultHook hook);
    ~ScopedFileFault();
    ScopedFileFault(const ScopedFileFault&) = delete;
    ScopedFileFault& operator=(const ScopedFileFault&) = delete;

private:
    FileFaultHook previous_;
};

// Raises the injected failure for this operation, if any.
void CheckFault(FileOperation operation, const std::filesystem::path& path);

// Who may read a file or folder that the launcher creates. Shared files get mode 0644 and folders
// 0755 (less the umask), as program, game and desktop files need; private ones 0600 and 0700, for
// what is the user's own (accounts, settings, queues, caches, logs) and no other local user may read.
// An existing file or folder keeps the mode it has.
enum class FileAccess { Shared, Private };

// How OpenFile opens a file, and the operation the fault hook sees for it.
enum class OpenMode {
    Read,       // an existing file, for reading (Read)
    Write,      // an existing file, written in place (Write)
    ReadWrite,  // an existing file, read and written in place (Write)
    Create,     // a new file, or an existing one emptied, for writing (Create)
    Append,     // written at its end, created when missing (Append)
};

// Opens a file close-on-exec, never as the controlling terminal; a file it creates gets the mode of
// its access. Raises the failure the operating system reports.
Descriptor OpenFile(const std::filesystem::path& path, OpenMode mode, FileAccess access = FileAccess::Shared);

// A stdio stream over a file that OpenFile opened, for libraries that read or write through one
// (libzip); the stream owns the descriptor, and so keeps it close-on-exec.
struct StreamCloser {
    void operator()(std::FILE* stream) const;
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;
Stream OpenStream(const std::filesystem::path& path, OpenMode mode);
// Reads what is available into the buffer; 0 at the end of the file.
std::size_t ReadSome(int fd, char* buffer, std::size_t size, const std::filesystem::path& path);

// Reads a whole file; fails with InvalidDataError when it is larger than maxBytes.
std::string ReadFile(const std::filesystem::path& path, std::uintmax_t maxBytes);
// The same into a byte buffer, for content that is handled as bytes.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path, std::uintmax_t maxBytes);

// Appends bytes in one write, creating the file when missing.
void AppendToFile(const std::filesystem::path& path, std::string_view bytes,
                  FileAccess access = FileAccess::Shared);

// Creates a new file with the bytes and flushes it; with exclusive, fails when it exists.
void WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool exclusive,
                  FileAccess access = FileAccess::Shared);

// Writes the bytes over the file's whole content in place.
void OverwriteFile(const std::filesystem::path& path, std::string_view bytes);

// A new file written piece by piece while its content arrives. Each piece is handed on to the
// disk as soon as it is written, without waiting for the disk unless its queue is full, so that
// little is left to flush once the content is complete.
class PieceFile {
public:
    // Creates the file, which must not exist yet.
    explicit PieceFile(const std::filesystem::path& path);

    void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void Truncate(std::uint64_t length);
    // Flushes the file to the disk and closes it; a closed file takes no more writes.
    void SyncAndClose();

private:
    std::filesystem::path path_;
    Descriptor fd_;
};

// Renames over an existing target.
void ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames only when the target does not exist; fails with an I/O error (already exists) otherwise.
void MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the bytes of a file to a new file that must not exist yet: a shared copy with the
// source's permission bits, a private one with the owner's alone.
void CopyFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                       FileAccess access = FileAccess::Shared);

// Removes a file; returns false when it was not there.
bool RemoveFile(const std::filesystem::path& path);

// Removes an empty folder (never a link, never a folder with entries); returns false when it
// was not there.
bool RemoveEmptyDirectory(const std::filesystem::path& path);

// Creates the folder and the missing ones above it, each with the mode of its access.
void CreateDirectories(const std::filesystem::path& path, FileAccess access = FileAccess::Shared);

// Makes the entries of a folder durable (after a rename or create in it).
void FlushDirectory(const std::filesystem::path& path);

// Clears read-only permission bits the launcher may find on copied files.
void MakeWritable(const std::filesystem::path& path);

// The size of a file, or nothing when it does not exist or cannot be queried.
std::optional<std::uintmax_t> FileSize(const std::filesystem::path& path);

// What one stat of a regular file tells: its length and its last write in 100-ns ticks since
// 0001-01-01 UTC, as the stamps the launcher compares count time.
struct FileStatus {
    std::uintmax_t Size = 0;
    std::int64_t LastWriteTicks = 0;
};

// One stat of a file that passes the fault hook (as Query); nothing when no regular file is there.
std::optional<FileStatus> QueryFile(const std::filesystem::path& path);

// When a file or folder was created: its birth time where the file system records one, else its
// last change of content; nothing when it cannot be queried.
std::optional<std::chrono::system_clock::time_point> CreationTime(const std::filesystem::path& path);

}  // namespace QuendaLauncher::Platform
