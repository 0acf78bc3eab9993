// The engine's whole-file writes: the target is the old file or the complete new one, and nothing
// of a failed write stays behind.

#include "QuendaLauncher/Services/Update/Entries/EngineFileWrites.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Copies just the characters of the text, with no terminating zero.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(EngineFileWrites, ReplacesAReadOnlyTargetAndCreatesMissingFolders) {
    TempDirectory folder;
    const fs::path target = folder / "bin" / "client.dat";
    EngineFileWrites::WriteBytesToPath(target, Bytes("first"), {});
    // Removes the write permission from the first version, so the second write has to replace a
    // read-only file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    EngineFileWrites::WriteBytesToPath(target, Bytes("second, longer"), {});

    EXPECT_EQ(ReadText(target), "second, longer");
    // The replacement must be writable by its owner again instead of taking over the read-only
    // mode.
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
    // The target is the sole name in the folder, so no temporary file was left beside it.
    EXPECT_THAT(FileNames(folder / "bin"), ElementsAre("client.dat"));
}

TEST(EngineFileWrites, AFailedOrStoppedWriteLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* name;
        Platform::FileOperation failing;
        bool stop;
    };
    // The operation in the last row has no effect, because the fault handler returns 0 whenever
    // stop is set; that case fails through its stop token alone.
    const Case cases[] = {
        {"disk full while writing", Platform::FileOperation::Write, false},
        {"rename refused", Platform::FileOperation::Move, false},
        {"stop requested", Platform::FileOperation::Read, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        TempDirectory folder;
        const fs::path target = folder / "client.dat";
        WriteText(target, "old");
        // Installed after the old content is written, so the fault cannot hit the setup. It
        // reports ENOSPC for the chosen operation and 0 for others, and lasts until the end of the
        // iteration.
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path&) {
            return !entry.stop && operation == entry.failing ? ENOSPC : 0;
        });
        std::stop_source stop;
        if (entry.stop) {
            stop.request_stop();
        }

        EXPECT_ANY_THROW(EngineFileWrites::WriteBytesToPath(target, Bytes("new"), stop.get_token()));
        EXPECT_EQ(ReadText(target), "old");
        EXPECT_THAT(FileNames(folder.Path()), ElementsAre("client.dat"));
    }
}

TEST(EngineFileWrites, TheEngineWritesOnlyInsideItsClientFolder) {
    TempDirectory folder;
    GameUpdateServiceOptions options;
    options.GameDirectory = folder / "client";
    options.VerifyDirectory = folder / "verify";
    // The services may be null here because the test uses the engine just for its folder check and
    // the write itself.
    GameUpdateService engine(nullptr, nullptr, nullptr, {}, nullptr, IClock::System(), TestPayloadFetchPool(),
                             options);

    engine.WriteBytesToPath(folder / "client" / "data" / "a.bin", Bytes("inside"), {});
    EXPECT_EQ(ReadText(folder / "client" / "data" / "a.bin"), "inside");

    // The second path begins with the client folder but climbs out through "..", so comparing the
    // leading text is not enough. Both spellings name the same file, which is why one existence
    // check afterwards covers them.
    for (const fs::path& outside : {folder / "elsewhere.bin", folder / "client" / ".." / "elsewhere.bin"}) {
        EXPECT_THROW(engine.WriteBytesToPath(outside, Bytes("outside"), {}), InvalidOperationError)
            << outside;
    }
    EXPECT_FALSE(fs::exists(folder / "elsewhere.bin"));
}

TEST(EngineFileWrites, InstallArchiveMetaHoldsExactlyTheEntrysResumeKey) {
    TempDirectory folder;
    InstallArchiveEntry entry;
    entry.path = "data.zip";
    entry.sourcePath = "ridazar/install/ab/data.zip";
    entry.size = 12345;
    entry.hash = std::string(64, 'a');
    const fs::path meta = folder / "install" / "data.zip.meta";

    // An earlier, longer side file is replaced whole, without a byte-order mark or final line feed.
    EngineFileWrites::WriteInstallArchiveTempMeta(meta, entry, {});
    // Makes the existing file longer than the new content; a write that did not cut it off would
    // leave the old tail behind.
    WriteText(meta, entry.ResumeKey() + "\nleft over from an older entry");
    EngineFileWrites::WriteInstallArchiveTempMeta(meta, entry, {});

    // The key is path, source path, size and hash, joined by line feeds with none at the end.
    EXPECT_EQ(ReadText(meta), "data.zip\nridazar/install/ab/data.zip\n12345\n" + std::string(64, 'a'));
    EXPECT_THAT(FileNames(folder / "install"), ElementsAre("data.zip.meta"));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
