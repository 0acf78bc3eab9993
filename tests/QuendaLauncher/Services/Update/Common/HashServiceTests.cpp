/*
 * Checks that hashing a file, a buffer and an open descriptor agree on the same bytes and return
 * lower-case hex text. Two fixed digests anchor the small inputs, while the large one is checked
 * by comparing the file result with the buffer result. Failures are expected as distinct
 * exceptions for a missing file, a busy file and a cancelled call.
 */
#include "QuendaLauncher/Services/Update/Common/HashService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using Testing::TempDirectory;
using Testing::WriteText;

constexpr std::string_view EmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view AbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(HashService, EmptyFileAndEmptyBufferGiveTheDigestOfNothing) {
    TempDirectory folder;
    WriteText(folder / "empty.bin", "");
    HashService hashes;
    EXPECT_EQ(hashes.ComputeFileHash(folder / "empty.bin", {}), EmptyDigest);
    EXPECT_EQ(hashes.ComputeHash(""), EmptyDigest);
    EXPECT_EQ(hashes.ComputeHash("abc"), AbcDigest);
}

TEST(HashService, FileAcrossManyBlocksHashesLikeTheBufferItHolds) {
    TempDirectory folder;
    std::string content;
    // Three full buffers plus 17 bytes make the input span several blocks and end on a partial
    // one.
    for (std::size_t i = 0; i < HashService::BufferSize * 3 + 17; ++i) {
        // The pattern repeats every 251 bytes, so unless the buffer size is a multiple of 251,
        // neighbouring blocks differ and a skipped or repeated block changes the digest.
        content.push_back(static_cast<char>(i * 7 % 251));
    }
    WriteText(folder / "big.bin", content);
    HashService hashes;
    EXPECT_EQ(hashes.ComputeFileHash(folder / "big.bin", {}), hashes.ComputeHash(content));
}

TEST(HashService, StreamHashCoversOnlyTheRestAfterItsPosition) {
    TempDirectory folder;
    WriteText(folder / "x.bin", "xyzabc");
    Platform::Descriptor file = Platform::OpenFile(folder / "x.bin", Platform::OpenMode::Read);
    // Skipping "xyz" leaves "abc", so a rewind to the start would give another digest.
    ASSERT_EQ(::lseek(file.Get(), 3, SEEK_SET), 3);
    EXPECT_EQ(HashService::ComputeStreamHash(file.Get(), folder / "x.bin", {}), AbcDigest);
}

TEST(HashService, FailuresReachTheCaller) {
    TempDirectory folder;
    WriteText(folder / "locked.bin", "data");
    HashService hashes;
    EXPECT_THROW(hashes.ComputeFileHash(folder / "missing.bin", {}), NotFoundError);
    {
        // Another process holding the file for writing shows as a sharing violation.
        Platform::ScopedFileFault fault([](Platform::FileOperation, const std::filesystem::path& path) {
            return path.filename() == "locked.bin" ? ETXTBSY : 0;
        });
        // Caught by hand because the test must inspect the error, not just its type.
        try {
            hashes.ComputeFileHash(folder / "locked.bin", {});
            ADD_FAILURE() << "hashed a locked file";
        } catch (const IoError& error) {
            EXPECT_TRUE(error.IsSharingViolation());
        }
    }
    std::stop_source stop;
    // The fault scope has ended and the file exists, so the stop requested before the call is what
    // makes it fail.
    stop.request_stop();
    EXPECT_THROW(hashes.ComputeFileHash(folder / "locked.bin", stop.get_token()), CancelledError);
}

}  // namespace
}  // namespace QuendaLauncher
