// The per-user data protection: blobs open only for the same user's key and entropy, and the
// key lives in a file no other user can read.
#include "QuendaLauncher/Platform/DataProtection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "QuendaLauncher/Platform/KnownFolders.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;

// Narrow characters become bytes one by one, with no terminating zero.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// lstat looks at the path itself and does not follow a link. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

// Makes files as permissive as the process allows, so only the code's own modes protect them.
class ScopedOpenUmask {
public:
    // The mask belongs to the whole process, so the old one is kept and put back on destruction.
    ScopedOpenUmask() : previous_(::umask(0)) {}
    ~ScopedOpenUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

TEST(DataProtection, RoundTripsUnderAPrivateKeyMadeOnFirstUse) {
    Testing::TempDirectory temp;
    ScopedKnownFolderRoot root(temp.Path());
    // In place before the first ProtectData, since that call creates the key file and its folder.
    ScopedOpenUmask open;
    const auto entropy = Bytes("entropy");

    const auto first = ProtectData(Bytes("hunter2 secret"), entropy);
    const auto second = ProtectData(Bytes("hunter2 secret"), entropy);
    EXPECT_NE(first, second) << "each blob has its own nonce";
    EXPECT_EQ(std::string(first.begin(), first.end()).find("hunter2"), std::string::npos);
    EXPECT_EQ(UnprotectData(first, entropy), Bytes("hunter2 secret"));
    // Empty data with empty entropy is valid input and comes back empty.
    EXPECT_EQ(UnprotectData(ProtectData({}, {}), {}), std::vector<std::uint8_t>{});

    const fs::path key = DataProtectionKeyPath();
    EXPECT_EQ(key, temp / "config" / "Tarnesk" / "protection" / "user.key");
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(ModeOf(key), 0600u);
    EXPECT_EQ(ModeOf(key.parent_path()), 0700u);
    // Nothing but the key remains in the folder, so no temporary file is left from making it.
    EXPECT_EQ(Testing::FileNames(key.parent_path()), std::vector<std::string>{"user.key"});

    // A key file others could read is closed to them before it is used.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    // The older blob still opens, which shows that the key was tightened in place and not
    // replaced.
    EXPECT_EQ(UnprotectData(second, entropy), Bytes("hunter2 secret"));
    EXPECT_EQ(ModeOf(key), 0600u);
}

TEST(DataProtection, RefusesBlobsOfAnotherKeyEntropyOrContent) {
    Testing::TempDirectory temp;
    // Declared outside the block so that it outlives the first user's root and can be tried under
    // the second.
    std::vector<std::uint8_t> blob;
    {
        ScopedKnownFolderRoot root(temp / "ann");
        blob = ProtectData(Bytes("password"), Bytes("entropy"));
        EXPECT_THROW(UnprotectData(blob, Bytes("other entropy")), CryptographicError);
        EXPECT_THROW(UnprotectData(blob, {}), CryptographicError);
        // Flips a single bit at the start, near it, in the middle and in the last byte; a change
        // in each of these places must be detected.
        for (const std::size_t offset : {std::size_t{0}, std::size_t{5}, blob.size() / 2, blob.size() - 1}) {
            auto changed = blob;
            changed[offset] ^= 0x01;
            EXPECT_THROW(UnprotectData(changed, Bytes("entropy")), CryptographicError) << offset;
        }
        EXPECT_THROW(UnprotectData(std::span(blob).first(20), Bytes("entropy")), CryptographicError);
    }
    ScopedKnownFolderRoot otherUser(temp / "bob");
    // The form of a blob is recognised without its key, so this holds for another user although
    // opening fails.
    EXPECT_TRUE(LooksLikeProtectedData(blob));
    EXPECT_THROW(UnprotectData(blob, Bytes("entropy")), CryptographicError);
}

TEST(DataProtection, AKeyFileThatCannotBeUsedIsKeptAndRefused) {
    Testing::TempDirectory temp;
    ScopedKnownFolderRoot root(temp.Path());
    const fs::path key = DataProtectionKeyPath();
    Testing::WriteText(key, "short");
    EXPECT_THROW(ProtectData(Bytes("password")), CryptographicError);
    // Overwriting the key would make blobs protected with it unreadable for good, so the file must
    // stay as found.
    EXPECT_EQ(Testing::ReadText(key), "short");

    fs::remove(key);
    fs::create_symlink(temp / "elsewhere.key", key);
    // The target holds 32 bytes, the length of a real key, so the refusal comes from the link and
    // not from the size.
    Testing::WriteText(temp / "elsewhere.key", std::string(32, 'k'));
    EXPECT_THROW(ProtectData(Bytes("password")), CryptographicError);
}

TEST(DataProtection, FaultHookFailsEachOperation) {
    Testing::TempDirectory temp;
    ScopedKnownFolderRoot root(temp.Path());
    // Made before a fault is set, so the later failures concern only the operation under test.
    const auto blob = ProtectData(Bytes("password"));
    {
        ScopedDataProtectionFault fault(
            [](DataProtectionOperation operation) { return operation == DataProtectionOperation::Protect; });
        EXPECT_THROW(ProtectData(Bytes("password")), CryptographicError);
        EXPECT_EQ(UnprotectData(blob), Bytes("password"));
    }
    {
        ScopedDataProtectionFault fault([](DataProtectionOperation) { return true; });
        EXPECT_THROW(UnprotectData(blob), CryptographicError);
    }
    EXPECT_EQ(UnprotectData(blob), Bytes("password"));
}

}  // namespace
}  // namespace QuendaLauncher::Platform
