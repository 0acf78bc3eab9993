// The private session folder and the named mutex that live in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/NamedMutex.h"
#include "QuendaLauncher/Platform/PrivateDirectory.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;

// Uses lstat so that a link would be judged itself, not its target. The mask drops the file type
// and keeps the permission bits, so a private folder gives 0700.
mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(PrivateDirectory, IsMadeForTheOwnerAlone) {
    Testing::TempDirectory temp;
    ScopedKnownFolderRoot root(temp.Path());
    // Neither folder exists yet: the call makes both the runtime folder and the one inside it,
    // each closed to others.
    const fs::path session = SessionObjectsDirectory();
    EXPECT_EQ(session, temp / "runtime" / "Tarnesk");
    EXPECT_EQ(ModeOf(temp / "runtime"), 0700u);
    EXPECT_EQ(ModeOf(session), 0700u);

    // A folder others could enter is closed to them again.
    ASSERT_EQ(::chmod(session.c_str(), 0777), 0);
    EnsurePrivateDirectory(session);
    EXPECT_EQ(ModeOf(session), 0700u);
}

TEST(PrivateDirectory, RefusesWhatIsNotTheUsersOwnFolder) {
    Testing::TempDirectory temp;
    const fs::path elsewhere = temp / "elsewhere";
    fs::create_directory(elsewhere);
    // The link leads to a folder the user owns and is still refused, so the path itself has to be
    // a real folder.
    fs::create_directory_symlink(elsewhere, temp / "link");
    EXPECT_THROW(EnsurePrivateDirectory(temp / "link"), AccessDeniedError);
    Testing::WriteText(temp / "file", "");
    EXPECT_THROW(EnsurePrivateDirectory(temp / "file"), AccessDeniedError);

    if (::geteuid() == 0) {  // only root can give a folder to another user
        fs::create_directory(temp / "foreign");
        ASSERT_EQ(::chown((temp / "foreign").c_str(), 4242, 4242), 0);
        EXPECT_THROW(EnsurePrivateDirectory(temp / "foreign"), AccessDeniedError);
    }
}

TEST(NamedMutex, OneHolderAtATimeAndFreeAgainWhenTheHolderGoes) {
    Testing::TempDirectory temp;
    ScopedKnownFolderRoot root(temp.Path());
    // Held by pointer so that the holder can be destroyed in the middle of the test.
    auto first = std::make_unique<NamedMutex>("Tarnesk_Test");
    // Two objects of one name shut each other out within a single process, so the lock belongs to
    // the object and not to the process.
    NamedMutex second("Tarnesk_Test");
    NamedMutex other("Tarnesk_Other");
    EXPECT_TRUE(first->TryAcquire());
    EXPECT_TRUE(first->TryAcquire()) << "the holder takes it again";
    EXPECT_FALSE(second.TryAcquire());
    EXPECT_TRUE(other.TryAcquire()) << "names are independent";

    // One release is enough after two acquires, so repeated acquires are not counted.
    first->Release();
    EXPECT_TRUE(second.TryAcquire());
    second.Release();

    // A holder that goes without releasing (as a crashed process does) leaves it free.
    ASSERT_TRUE(first->TryAcquire());
    // Destroying the object must give up the lock, since Release was not called after the last
    // acquire.
    first.reset();
    EXPECT_TRUE(second.TryAcquire());
    EXPECT_EQ(second.LockFile(), temp / "runtime" / "Tarnesk" / "Tarnesk_Test.lock");
}

TEST(NamedMutex, NamesCannotLeaveTheSessionFolder) {
    // A name becomes a file name in the session folder, with ".lock" added, so separators, dot
    // names, spaces and control characters are refused.
    for (const char* name : {"", ".", "..", "../escape", "a/b", "with space", "nul\x01"}) {
        EXPECT_FALSE(IsValidSessionObjectName(name)) << name;
        EXPECT_THROW(NamedMutex{name}, ArgumentError) << name;
    }
    EXPECT_TRUE(IsValidSessionObjectName("TarneskLauncher_SingleInstance"));
    // Length is limited as well: 101 otherwise valid letters are too many.
    EXPECT_FALSE(IsValidSessionObjectName(std::string(101, 'a')));
}

}  // namespace
}  // namespace QuendaLauncher::Platform
