/*
 * Exercises the launcher's file helpers on real files in a temporary folder: what they create,
 * refuse and leave behind, which permission bits they give and how a failed operation surfaces as
 * a typed error. The fixture gives each test its own folder, and a parameterized subclass runs one
 * test for a list of errno values. Failures are produced through ScopedFileFault, a hook that
 * receives the operation and path and answers with an errno to fail with, or 0 to let the
 * operation go on. The hook lasts as long as its object, so normal behaviour returns at the end of
 * the enclosing block.
 */
#include "QuendaLauncher/Platform/FileSystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

class FileSystem : public testing::Test {
protected:
    TempDirectory folder;
};

TEST_F(FileSystem, MoveNoReplaceMovesToAFreeName) {
    WriteText(folder / "a", "content");
    MoveNoReplace(folder / "a", folder / "b");
    EXPECT_FALSE(fs::exists(folder / "a"));
    EXPECT_EQ(ReadText(folder / "b"), "content");
}

TEST_F(FileSystem, MoveNoReplaceRefusesAnExistingTargetAndKeepsBoth) {
    WriteText(folder / "a", "source");
    WriteText(folder / "b", "target");
    // Caught by hand because the fields are checked too. The path reported is the target's, the
    // name that was in the way, and the error carries both the Windows code and the errno.
    try {
        MoveNoReplace(folder / "a", folder / "b");
        FAIL() << "the existing target was replaced";
    } catch (const IoError& failure) {
        EXPECT_EQ(failure.WindowsCode(), WindowsError::AlreadyExists);
        EXPECT_EQ(failure.SystemError(), EEXIST);
        EXPECT_EQ(failure.Path(), folder / "b");
    }
    EXPECT_EQ(ReadText(folder / "a"), "source");
    EXPECT_EQ(ReadText(folder / "b"), "target");
}

TEST_F(FileSystem, ExclusiveCreateAndCopyRefuseAnExistingTarget) {
    WriteText(folder / "source", "new bytes");
    WriteText(folder / "existing", "kept");
    try {
        WriteNewFile(folder / "existing", "new", /*exclusive=*/true);
        FAIL() << "exclusive create replaced a file";
    } catch (const IoError& failure) {
        EXPECT_EQ(failure.WindowsCode(), WindowsError::AlreadyExists);
    }
    // The exclusive write and the copy are both tried before the content is read, so one check
    // covers both refusals.
    EXPECT_THROW(CopyFileNoReplace(folder / "source", folder / "existing"), IoError);
    EXPECT_EQ(ReadText(folder / "existing"), "kept");

    CopyFileNoReplace(folder / "source", folder / "copy");
    EXPECT_EQ(ReadText(folder / "copy"), "new bytes");
    WriteNewFile(folder / "existing", "replaced", /*exclusive=*/false);
    EXPECT_EQ(ReadText(folder / "existing"), "replaced");
}

// In octal the sources are 0755, 0644, 0600 and 06755. The last must come out as 0755: carrying
// set-id bits over would let the copy run with its owner's or group's identity.
TEST_F(FileSystem, ACopyKeepsThePermissionBitsOfItsSourceButNoSetIdBits) {
    struct Case {
        fs::perms Source, Copy;
    };
    const fs::perms program = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
    const fs::perms shared =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
    int i = 0;
    for (const auto& c : std::vector<Case>{{program, program},
                                           {shared, shared},
                                           {own, own},
                                           {program | fs::perms::set_uid | fs::perms::set_gid, program}}) {
        const fs::path source = folder / ("source" + std::to_string(i));
        // The number goes up only here, so source and copy of a case share it. New names are
        // needed because the copy refuses an existing target.
        const fs::path copy = folder / ("copy" + std::to_string(i++));
        WriteText(source, "bytes");
        // Set after the write, and with replace, so the process's umask has no influence on the
        // source's bits.
        fs::permissions(source, c.Source, fs::perm_options::replace);
        CopyFileNoReplace(source, copy);
        EXPECT_EQ(fs::status(copy).permissions(), c.Copy) << static_cast<int>(c.Source);
        EXPECT_EQ(ReadText(copy), "bytes");
    }
}

TEST_F(FileSystem, AppendAndOverwrite) {
    AppendToFile(folder / "log", "one\n");
    AppendToFile(folder / "log", "two\n");
    EXPECT_EQ(ReadText(folder / "log"), "one\ntwo\n");
    // Shorter than the eight bytes already there, so old content left behind the new would show.
    OverwriteFile(folder / "log", "x");
    EXPECT_EQ(ReadText(folder / "log"), "x");
}

TEST_F(FileSystem, OpenFileModesAndTheOperationsTheHookSees) {
    struct Case {
        OpenMode Mode;
        FileOperation Seen;
        bool CreatesAMissingFile;
        std::string Written;  // "new" written at the start of "old content"; empty for reading
        std::string After;
    };
    // Write and ReadWrite need an existing file and do not truncate it: "new" over the first three
    // bytes of "old content" gives "new content". Create empties the file and leaves "new", while
    // Append adds at the end and gives "old contentnew".
    for (const Case& c :
         std::vector<Case>{{OpenMode::Read, FileOperation::Read, false, "", "old content"},
                           {OpenMode::Write, FileOperation::Write, false, "new", "new content"},
                           {OpenMode::ReadWrite, FileOperation::Write, false, "new", "new content"},
                           {OpenMode::Create, FileOperation::Create, true, "new", "new"},
                           {OpenMode::Append, FileOperation::Append, true, "new", "old contentnew"}}) {
        SCOPED_TRACE(static_cast<int>(c.Mode));
        const fs::path file = folder / "file";
        // Removes what the previous case left, so each mode first meets a missing file.
        fs::remove(file);
        if (c.CreatesAMissingFile) {
            OpenFile(file, c.Mode).Close(file);
            EXPECT_EQ(ReadText(file), "");
        } else {
            EXPECT_THROW(OpenFile(file, c.Mode), NotFoundError);
        }
        WriteText(file, "old content");
        {
            // The block closes the stream, which flushes the buffered bytes; reading the file
            // before that could miss them.
            Stream stream = OpenStream(file, c.Mode);
            if (!c.Written.empty()) {
                EXPECT_EQ(std::fwrite(c.Written.data(), 1, c.Written.size(), stream.get()), c.Written.size());
            }
        }
        EXPECT_EQ(ReadText(file), c.After);

        std::vector<FileOperation> seen;
        // Recording and denying in one hook shows both what the open is reported as and that
        // EACCES becomes AccessDeniedError. Exactly one operation must be seen, and ReadWrite
        // counts as Write.
        ScopedFileFault denied([&](FileOperation operation, const fs::path&) {
            seen.push_back(operation);
            return EACCES;
        });
        EXPECT_THROW(OpenFile(file, c.Mode), AccessDeniedError);
        EXPECT_EQ(seen, std::vector<FileOperation>{c.Seen});
    }
    // Close-on-exec, so that a program started meanwhile holds none of the launcher's files.
    const Descriptor file = OpenFile(folder / "file", OpenMode::Read);
    EXPECT_NE(::fcntl(file.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FileSystem, PrivateFilesAndFoldersAreTheOwnersAlone) {
    // Even a process that lets everyone read what it makes gets private files for its user alone.
    const mode_t previous = ::umask(0);
    const fs::path source = folder / "source";
    WriteText(source, "bytes");
    // 0750 differs from the 0644 a new shared file gets, so bits taken from the source can be told
    // from the default.
    fs::permissions(source, static_cast<fs::perms>(0750));
    struct Case {
        std::string name;
        // One signature for all four ways to make a file, so that each runs with both kinds of
        // access.
        std::function<void(const fs::path&, FileAccess)> make;
        unsigned shared;  // a shared copy keeps its source's bits
    };
    const Case cases[] = {
        {"new", [](const fs::path& path, FileAccess access) { WriteNewFile(path, "x", true, access); }, 0644},
        {"append", [](const fs::path& path, FileAccess access) { AppendToFile(path, "x", access); }, 0644},
        {"copy", [&](const fs::path& path, FileAccess access) { CopyFileNoReplace(source, path, access); },
         0750},
        {"create", [](const fs::path& path, FileAccess access) { OpenFile(path, OpenMode::Create, access); },
         0644},
    };
    // With the umask at 0 the modes seen are those the helpers ask for. Private gives 0600 even to
    // a copy of a 0750 source.
    for (const Case& c : cases) {
        c.make(folder / (c.name + ".private"), FileAccess::Private);
        c.make(folder / (c.name + ".shared"), FileAccess::Shared);
        EXPECT_EQ(Testing::PermissionBits(folder / (c.name + ".private")), 0600u) << c.name;
        EXPECT_EQ(Testing::PermissionBits(folder / (c.name + ".shared")), c.shared) << c.name;
    }

    // Made by the standard library under the open umask, hence 0777. It stands for a folder that
    // exists before the private ones are made inside it.
    fs::create_directories(folder / "open");
    CreateDirectories(folder / "open" / "a" / "b", FileAccess::Private);
    CreateDirectories(folder / "shared" / "c");
    ::umask(previous);
    EXPECT_EQ(Testing::PermissionBits(folder / "open"), 0777u) << "an existing folder keeps its mode";
    // Each missing level becomes private, the intermediate one as well as the last.
    EXPECT_EQ(Testing::PermissionBits(folder / "open" / "a"), 0700u);
    EXPECT_EQ(Testing::PermissionBits(folder / "open" / "a" / "b"), 0700u);
    EXPECT_EQ(Testing::PermissionBits(folder / "shared" / "c"), 0777u);
    // Repeating the call on existing folders is no error, but a regular file at that path is.
    EXPECT_NO_THROW(CreateDirectories(folder / "open" / "a" / "b", FileAccess::Private));
    WriteText(folder / "file", "x");
    EXPECT_THROW(CreateDirectories(folder / "file", FileAccess::Private), IoError);
}

TEST_F(FileSystem, ReadFileBoundsAndReportsWhatIsMissing) {
    WriteText(folder / "data", "0123456789");
    EXPECT_EQ(ReadFile(folder / "data", 10), "0123456789");
    // The limit is inclusive: ten bytes pass with 10, while 9 throws and does not return a
    // shortened text.
    EXPECT_THROW(ReadFile(folder / "data", 9), InvalidDataError);
    // The limit is far above what is needed, so the error comes from the path being a folder.
    EXPECT_THROW(ReadFile(folder.Path(), 1 << 20), IoError);
    const std::string digits = "0123456789";
    EXPECT_EQ(ReadFileBytes(folder / "data", 10), std::vector<std::uint8_t>(digits.begin(), digits.end()));
    EXPECT_THROW(ReadFileBytes(folder / "data", 9), InvalidDataError);
    EXPECT_THROW(ReadFileBytes(folder / "missing", 10), NotFoundError);
    try {
        ReadFile(folder / "missing", 10);
        FAIL() << "read a missing file";
    } catch (const NotFoundError& failure) {
        EXPECT_EQ(failure.Path(), folder / "missing");
        EXPECT_EQ(failure.WindowsCode(), WindowsError::FileNotFound);
    }
}

// A missing file is an ordinary answer for both helpers, false from removal and an empty optional
// from the size, not an exception.
TEST_F(FileSystem, RemoveAndSizeOfMissingFiles) {
    WriteText(folder / "f", "abc");
    EXPECT_EQ(FileSize(folder / "f"), 3u);
    EXPECT_TRUE(RemoveFile(folder / "f"));
    EXPECT_FALSE(RemoveFile(folder / "f"));
    EXPECT_EQ(FileSize(folder / "f"), std::nullopt);
}

// How a failure injected with an errno value must reach callers.
struct FaultCase {
    int error;
    std::function<void(const LauncherError&)> check;
};

// Inherits the temporary folder from the fixture and takes the errno and its check from the
// parameter.
class FileFaultMapping : public FileSystem, public testing::WithParamInterface<FaultCase> {};

TEST_P(FileFaultMapping, InjectedErrnoBecomesTheMatchingFailure) {
    const fs::path file = folder / "file";
    WriteText(file, "kept");
    {
        // Fails only appends to this one file, which lets the test show below that another path
        // still works while the hook is active.
        ScopedFileFault fault([&](FileOperation operation, const fs::path& path) {
            return operation == FileOperation::Append && path == file ? GetParam().error : 0;
        });
        try {
            AppendToFile(file, "more");
            FAIL() << "the injected failure was not raised";
        } catch (const LauncherError& failure) {
            GetParam().check(failure);
        }
        // Other operations and paths are untouched by the hook.
        AppendToFile(folder / "other", "x");
        // The failure comes before any byte is written, so the old content is intact.
        EXPECT_EQ(ReadText(file), "kept");
    }
    AppendToFile(file, "+");
    EXPECT_EQ(ReadText(file), "kept+");
}

void ExpectAccessDenied(const LauncherError& failure) {
    EXPECT_NE(dynamic_cast<const AccessDeniedError*>(&failure), nullptr) << failure.TypeName();
    // 0x8007 in the upper half marks a Windows error code, and the lower half is that code: 5,
    // access denied.
    EXPECT_EQ(failure.HResult(), 0x80070005u);
}

// Throws when the type is wrong, because EXPECT_NE alone would record the failure and go on to use
// a null pointer.
const IoError& AsIoError(const LauncherError& failure) {
    const auto* io = dynamic_cast<const IoError*>(&failure);
    EXPECT_NE(io, nullptr) << failure.TypeName();
    return io != nullptr ? *io : throw std::bad_cast();
}

// EBUSY and EAGAIN keep different Windows codes, sharing and lock violation, yet both answer true
// to IsSharingViolation. A used-up quota counts as a full disk like ENOSPC, whose code 112 is the
// 0x70 at the end of the HRESULT.
INSTANTIATE_TEST_SUITE_P(
    Errors, FileFaultMapping,
    testing::Values(
        FaultCase{EACCES, ExpectAccessDenied}, FaultCase{EPERM, ExpectAccessDenied},
        FaultCase{ENOSPC,
                  [](const LauncherError& failure) {
                      const IoError& io = AsIoError(failure);
                      EXPECT_TRUE(io.IsDiskFull());
                      EXPECT_FALSE(io.IsSharingViolation());
                      EXPECT_EQ(io.WindowsCode(), WindowsError::DiskFull);
                      EXPECT_EQ(io.HResult(), 0x80070070u);
                  }},
        FaultCase{EDQUOT, [](const LauncherError& failure) { EXPECT_TRUE(AsIoError(failure).IsDiskFull()); }},
        FaultCase{EBUSY,
                  [](const LauncherError& failure) {
                      EXPECT_EQ(AsIoError(failure).WindowsCode(), WindowsError::SharingViolation);
                      EXPECT_TRUE(AsIoError(failure).IsSharingViolation());
                  }},
        FaultCase{EAGAIN,
                  [](const LauncherError& failure) {
                      EXPECT_EQ(AsIoError(failure).WindowsCode(), WindowsError::LockViolation);
                      EXPECT_TRUE(AsIoError(failure).IsSharingViolation());
                  }},
        FaultCase{ENOENT, [](const LauncherError& failure) {
                      EXPECT_NE(dynamic_cast<const NotFoundError*>(&failure), nullptr);
                  }}));

// Counts this process's open descriptors.
std::size_t OpenDescriptors() {
    // Listing the folder opens a descriptor of its own. It is part of each count, so comparing two
    // counts stays exact.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FileSystem, FailuresAfterOpeningCloseTheDescriptor) {
    WriteText(folder / "big", std::string(100, 'x'));
    WriteText(folder / "taken", "x");
    // Only Write is failed, so creating the new file still succeeds and the error strikes while
    // its descriptor is open.
    ScopedFileFault fault([](FileOperation operation, const fs::path&) {
        return operation == FileOperation::Write ? ENOSPC : 0;
    });
    const std::size_t before = OpenDescriptors();
    // Repeating makes a leak plain: one descriptor lost per round in a single path would leave the
    // count 20 higher. The new files need a fresh name each time because the write is exclusive.
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(WriteNewFile(folder / ("new" + std::to_string(i)), "x", true), IoError);
        EXPECT_THROW(ReadFile(folder / "big", 10), InvalidDataError);
        EXPECT_THROW(ReadFile(folder.Path(), 10), IoError);
        EXPECT_THROW(CopyFileNoReplace(folder / "big", folder / "taken"), IoError);
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace QuendaLauncher::Platform
