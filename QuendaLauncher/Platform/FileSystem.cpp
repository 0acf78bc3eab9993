/*
 * Wraps the system's file calls so that failures carry the path and can be injected. Opening,
 * moving, copying and removing files starts at a fault hook, which the whole process shares behind
 * a mutex; the calls that follow retry when interrupted and throw on other errors, while a few
 * queries answer with no value instead. New files, copies and piece files are flushed before they
 * close; appends and overwrites are not. Descriptors close themselves on a throw, but writers
 * close explicitly on success so that a late write error is reported.
 */
#include "QuendaLauncher/Platform/FileSystem.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/StoredTime.h"
#include "QuendaLauncher/Platform/Descriptor.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

std::mutex& HookMutex() {
    static std::mutex mutex;
    return mutex;
}

FileFaultHook& Hook() {
    static FileFaultHook hook;
    return hook;
}

mode_t FileMode(FileAccess access) {
    return access == FileAccess::Private ? 0600 : 0644;
}

int OpenOrThrow(const fs::path& path, int flags, const char* what, FileAccess access = FileAccess::Shared) {
    for (;;) {
        // O_CLOEXEC keeps the descriptor out of programs the launcher starts. The mode matters
        // only when the flags create the file, and the umask can still take bits away.
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, FileMode(access));
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            ThrowSystemError(errno, std::string("Could not ") + what + " '" + path.string() + "'", path);
        }
    }
}

void WriteAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowSystemError(errno, "Could not write '" + path.string() + "'", path);
        }
        // write may take only a part: when 60 of 100 bytes are taken, the next round writes the
        // remaining 40.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void SyncOrThrow(int fd, const fs::path& path) {
    // EINVAL means that this kind of file cannot be flushed, a pipe for one, so it does not count
    // as a failure.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        ThrowSystemError(errno, "Could not flush '" + path.string() + "'", path);
    }
}

}  // namespace

// Returns what a single read yields, which may be less than size; 0 means the end of the file, so
// callers loop until they get it.
std::size_t ReadSome(int fd, char* buffer, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            ThrowSystemError(errno, "Could not read '" + path.string() + "'", path);
        }
    }
}

// Ties each mode to its flags and to the fault it is tested under. Write and ReadWrite need an
// existing file, Create empties one that is there, and Append adds to it. access counts only for
// the two modes that can create a file.
Descriptor OpenFile(const fs::path& path, OpenMode mode, FileAccess access) {
    switch (mode) {
        case OpenMode::Read:
            CheckFault(FileOperation::Read, path);
            return Descriptor(OpenOrThrow(path, O_RDONLY, "open"));
        case OpenMode::Write:
            CheckFault(FileOperation::Write, path);
            return Descriptor(OpenOrThrow(path, O_WRONLY, "open"));
        case OpenMode::ReadWrite:
            CheckFault(FileOperation::Write, path);
            return Descriptor(OpenOrThrow(path, O_RDWR, "open"));
        case OpenMode::Create:
            CheckFault(FileOperation::Create, path);
            return Descriptor(OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC, "create", access));
        case OpenMode::Append:
            CheckFault(FileOperation::Append, path);
            return Descriptor(OpenOrThrow(path, O_WRONLY | O_CREAT | O_APPEND, "open", access));
    }
    throw ArgumentError("Unknown open mode", "mode");
}

void StreamCloser::operator()(std::FILE* stream) const {
    std::fclose(stream);
}

Stream OpenStream(const fs::path& path, OpenMode mode) {
    // fdopen takes the descriptor's own flags: it neither creates nor empties the file.
    const char* access = mode == OpenMode::Read        ? "rb"
                         : mode == OpenMode::ReadWrite ? "r+b"
                         : mode == OpenMode::Append    ? "ab"
                                                       : "wb";
    Descriptor fd = OpenFile(path, mode);
    std::FILE* stream = ::fdopen(fd.Get(), access);
    if (stream == nullptr) {
        ThrowSystemError(errno, "Could not open '" + path.string() + "'", path);
    }
    // The stream owns the descriptor only once fdopen has worked; until then a throw must still
    // close it. Without the release it would be closed twice, and the second close could hit a
    // reused number.
    fd.Release();
    return Stream(stream);
}

ScopedFileFault::ScopedFileFault(FileFaultHook hook) {
    std::lock_guard lock(HookMutex());
    previous_ = std::exchange(Hook(), std::move(hook));
}

ScopedFileFault::~ScopedFileFault() {
    std::lock_guard lock(HookMutex());
    Hook() = std::move(previous_);
}

void CheckFault(FileOperation operation, const fs::path& path) {
    FileFaultHook hook;
    {
        // Copied under the lock and run outside it, so a hook may call file functions that come
        // back here.
        std::lock_guard lock(HookMutex());
        hook = Hook();
    }
    if (!hook) {
        return;
    }
    // The hook answers with an errno value: ENOSPC raises the error a full disk would, and 0 lets
    // the operation go on.
    if (const int error = hook(operation, path); error != 0) {
        ThrowSystemError(error, "Injected failure at '" + path.string() + "'", path);
    }
}

namespace {

// Reserves the file's size up front, so the buffer holds the content once rather than growing past it.
template <typename Buffer>
Buffer ReadWholeFile(const fs::path& path, std::uintmax_t maxBytes) {
    Descriptor fd = OpenFile(path, OpenMode::Read);
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        ThrowSystemError(errno, "Could not query '" + path.string() + "'", path);
    }
    // Opening a folder for reading succeeds, so without this check the failure would come later
    // and say less.
    if (S_ISDIR(info.st_mode)) {
        ThrowSystemError(EISDIR, "'" + path.string() + "' is a folder, not a file", path);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        throw InvalidDataError("'" + path.string() + "' is larger than " + std::to_string(maxBytes) +
                               " bytes");
    }
    Buffer content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const std::size_t got = ReadSome(fd.Get(), buffer, sizeof buffer, path);
        if (got == 0) {
            break;
        }
        // The size from fstat is only a first check, since a file can grow while it is read and
        // files under /proc report 0. With a limit of 100000, a second full buffer makes 131072
        // and throws; exactly 100000 bytes pass.
        if (content.size() + got > maxBytes) {
            throw InvalidDataError("'" + path.string() + "' is larger than " + std::to_string(maxBytes) +
                                   " bytes");
        }
        content.insert(content.end(), buffer, buffer + got);
    }
    return content;
}

}  // namespace

std::string ReadFile(const fs::path& path, std::uintmax_t maxBytes) {
    return ReadWholeFile<std::string>(path, maxBytes);
}

std::vector<std::uint8_t> ReadFileBytes(const fs::path& path, std::uintmax_t maxBytes) {
    return ReadWholeFile<std::vector<std::uint8_t>>(path, maxBytes);
}

void AppendToFile(const fs::path& path, std::string_view bytes, FileAccess access) {
    Descriptor fd = OpenFile(path, OpenMode::Append, access);
    WriteAll(fd.Get(), bytes, path);
    fd.Close(path);
}

void WriteNewFile(const fs::path& path, std::string_view bytes, bool exclusive, FileAccess access) {
    CheckFault(FileOperation::Create, path);
    Descriptor fd(OpenOrThrow(path, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), "create", access));
    // A second check once the file exists: a fault here leaves an empty file behind, as a disk
    // that fills after the creation would.
    CheckFault(FileOperation::Write, path);
    WriteAll(fd.Get(), bytes, path);
    SyncOrThrow(fd.Get(), path);
    fd.Close(path);
}

void OverwriteFile(const fs::path& path, std::string_view bytes) {
    CheckFault(FileOperation::Write, path);
    Descriptor fd(OpenOrThrow(path, O_WRONLY | O_CREAT | O_TRUNC, "open"));
    WriteAll(fd.Get(), bytes, path);
    fd.Close(path);
}

namespace {

// A separate function so that the fault check comes before the open inside PieceFile's initialiser
// list.
int CreateExclusively(const fs::path& path) {
    CheckFault(FileOperation::Create, path);
    return OpenOrThrow(path, O_WRONLY | O_CREAT | O_EXCL, "create");
}

}  // namespace

PieceFile::PieceFile(const fs::path& path) : path_(path), fd_(CreateExclusively(path)) {}

void PieceFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    CheckFault(FileOperation::Write, path_);
    if (fd_.Get() < 0) {
        throw IoError("'" + path_.string() + "' is closed");
    }
    const std::uint64_t start = offset;
    while (!bytes.empty()) {
        // pwrite takes its own position and leaves the descriptor's alone, so pieces may arrive in
        // any order.
        const ssize_t written = ::pwrite(fd_.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowSystemError(errno, "Could not write '" + path_.string() + "'", path_);
        }
        // Data and position move on together: if 60 of 100 bytes at offset 4096 are taken, the
        // other 40 go to 4156.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    // Only a hint: the flush at the end reports what fails.
    ::sync_file_range(fd_.Get(), static_cast<off_t>(start), static_cast<off_t>(offset - start),
                      SYNC_FILE_RANGE_WRITE);
}

void PieceFile::Truncate(std::uint64_t length) {
    CheckFault(FileOperation::Write, path_);
    // A closed file never reaches ftruncate, so errno says nothing about it and EBADF is reported
    // in its place.
    if (fd_.Get() < 0 || ::ftruncate(fd_.Get(), static_cast<off_t>(length)) != 0) {
        ThrowSystemError(fd_.Get() < 0 ? EBADF : errno, "Could not resize '" + path_.string() + "'", path_);
    }
}

void PieceFile::SyncAndClose() {
    if (fd_.Get() < 0) {
        throw IoError("'" + path_.string() + "' is closed");
    }
    // The flush needs the open descriptor, so it comes first; if it throws, the file stays open.
    // Close then leaves -1 behind, which makes later calls on this object throw.
    SyncOrThrow(fd_.Get(), path_);
    fd_.Close(path_);
}

void ReplaceFile(const fs::path& from, const fs::path& to) {
    CheckFault(FileOperation::Move, to);
    // rename switches the name in one step, so others find either the old file or the new one,
    // never a part. It does not work across file systems, and no copy is tried instead.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ThrowSystemError(errno, "Could not move '" + from.string() + "' to '" + to.string() + "'", to);
    }
}

void MoveNoReplace(const fs::path& from, const fs::path& to) {
    CheckFault(FileOperation::Move, to);
    // With RENAME_NOREPLACE the kernel itself refuses an existing target. A check before a plain
    // rename would leave a gap in which another process could create one.
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // The file system cannot rename without replacing: a hard link fails on an existing target.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        error = errno;
    }
    ThrowSystemError(error, "Could not move '" + from.string() + "' to '" + to.string() + "'", to);
}

void CopyFileNoReplace(const fs::path& from, const fs::path& to, FileAccess access) {
    CheckFault(FileOperation::Copy, from);
    Descriptor source(OpenOrThrow(from, O_RDONLY, "open"));
    struct stat sourceInfo {};
    if (::fstat(source.Get(), &sourceInfo) != 0) {
        ThrowSystemError(errno, "Could not query '" + from.string() + "'", from);
    }
    CheckFault(FileOperation::Create, to);
    Descriptor target(OpenOrThrow(to, O_WRONLY | O_CREAT | O_EXCL, "create", access));
    // A shared copy keeps the source's permission bits (a program stays runnable), whatever the
    // umask; a private copy is the owner's alone. Set-id bits are never carried over.
    const mode_t mode = access == FileAccess::Private ? 0600 : (sourceInfo.st_mode & 0777);
    if (::fchmod(target.Get(), mode) != 0) {
        ThrowSystemError(errno, "Could not set the permissions of '" + to.string() + "'", to);
    }
    char buffer[65536];
    for (;;) {
        const std::size_t got = ReadSome(source.Get(), buffer, sizeof buffer, from);
        if (got == 0) {
            break;
        }
        WriteAll(target.Get(), std::string_view(buffer, got), to);
    }
    SyncOrThrow(target.Get(), to);
    target.Close(to);
}

namespace {

// One removal through the fault hook; false when nothing was there.
bool RemoveWith(int (*remove)(const char*), const fs::path& path, std::string_view what) {
    CheckFault(FileOperation::Remove, path);
    if (remove(path.c_str()) == 0) {
        return true;
    }
    // A missing entry is already what the caller wants, so it is reported and not thrown. A folder
    // that still has content makes rmdir fail, which does throw.
    if (errno == ENOENT) {
        return false;
    }
    ThrowSystemError(errno, "Could not delete " + std::string(what) + "'" + path.string() + "'", path);
}

}  // namespace

bool RemoveFile(const fs::path& path) {
    return RemoveWith(::unlink, path, "");
}

bool RemoveEmptyDirectory(const fs::path& path) {
    return RemoveWith(::rmdir, path, "folder ");
}

void CreateDirectories(const fs::path& path, FileAccess access) {
    CheckFault(FileOperation::CreateDirectory, path);
    if (access == FileAccess::Shared) {
        std::error_code error;
        fs::create_directories(path, error);
        if (error) {
            ThrowSystemError(error, "Could not create the folder '" + path.string() + "'", path);
        }
        return;
    }
    // Each missing folder is made with its final mode, so none is ever open to others in between.
    std::vector<fs::path> missing;
    // Walks up to the nearest folder that exists and collects the missing ones, deepest first. For
    // /a/b/c with only /a present that is /a/b/c, then /a/b; the next loop runs backwards, so
    // parents are made before their children.
    std::error_code error;
    for (fs::path folder = path; !folder.empty() && !fs::exists(folder, error);
         folder = folder.parent_path()) {
        missing.push_back(folder);
        // The root is its own parent, so the walk would never end there.
        if (folder == folder.parent_path()) {
            break;
        }
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        // EEXIST is accepted because another process may have made the folder meanwhile; the check
        // at the end catches a file of that name.
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
            ThrowSystemError(errno, "Could not create the folder '" + folder->string() + "'", *folder);
        }
    }
    if (!fs::is_directory(path, error)) {
        ThrowSystemError(error ? error.value() : EEXIST,
                         "Could not create the folder '" + path.string() + "'", path);
    }
}

// Flushes the folder because it holds the names: flushing a new or renamed file alone need not
// make its name last. An empty path, which parent_path() gives for a bare file name, means the
// current folder.
void FlushDirectory(const fs::path& path) {
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;  // Durability of the entry is best effort where the folder cannot be opened.
    }
    ::fsync(fd);
    ::close(fd);
}

void MakeWritable(const fs::path& path) {
    std::error_code error;
    // Adding keeps the bits already set: 0444 becomes 0644.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, error);
    if (error) {
        ThrowSystemError(error, "Could not change the attributes of '" + path.string() + "'", path);
    }
}

std::optional<std::uintmax_t> FileSize(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    return size;
}

std::optional<FileStatus> QueryFile(const fs::path& path) {
    CheckFault(FileOperation::Query, path);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file answers for its target. Folders,
    // devices and failures alike give no value.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileStatus{static_cast<std::uintmax_t>(info.st_size),
                      StoredTicksOf(info.st_mtim.tv_sec, info.st_mtim.tv_nsec)};
}

std::optional<std::chrono::system_clock::time_point> CreationTime(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &info) != 0) {
        return std::nullopt;
    }
    // The kernel marks in stx_mask which fields it filled. Without a birth time that bit is clear
    // and the modification time serves instead. A symbolic link is described itself, not its
    // target.
    const struct statx_timestamp& stamp =
        (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
    return StoredTimeOf(stamp.tv_sec, stamp.tv_nsec);
}

}  // namespace QuendaLauncher::Platform
