#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using PckFixtures::ToBytes;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Testing::LogRecorder;
using Testing::TempDirectory;

void WriteArchive(const fs::path& pck, const Pck::Bytes& content) {
    Pck::PckWriter::RewriteNewArchive(pck, {{"models\\a.ski", content}, {"models\\b.ski", ToBytes("bone")}});
}

// A game folder under a root, with models.pck in it holding models\a.ski.
struct GameFolder {
    TempDirectory root;
    fs::path game = root / "game";
    fs::path pck = game / "models.pck";
    Pck::Bytes live = ToBytes("live vertex data");
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
    LogRecorder debug{LogLevel::Debug};

    GameFolder() {
        fs::create_directories(game / "models");
        WriteArchive(pck, live);
    }
    std::optional<Pck::Bytes> Load(std::string_view innerPath, std::int64_t size, std::string_view hash,
                                   std::stop_token token = {}) {
        return service.TryLoadInnerFileFromLocalSources(game, pck, innerPath, size, hash, token);
    }
    std::optional<Pck::Bytes> Load(std::string_view innerPath, const Pck::Bytes& expected) {
        return Load(innerPath, static_cast<std::int64_t>(expected.size()), PckFixtures::Sha256Hex(expected));
    }
    int Indexed() const { return debug.Count(LogLevel::Debug, "PCK local source indexed: "); }
};

TEST(PckLocalSources, ALooseFileWinsOverEveryArchive) {
    GameFolder folder;
    PckFixtures::WriteFile(folder.game / "models" / "a.ski", folder.live);

    EXPECT_EQ(folder.Load("\\models\\a.ski", folder.live), folder.live);
    EXPECT_THAT(folder.debug.Lines(),
                ElementsAre("PCK local source hit: loose file " + (folder.game / "models/a.ski").string()));

    // A loose file of the right size but other content is passed over for the archive.
    PckFixtures::WriteFile(folder.game / "models" / "a.ski", ToBytes("LIVE VERTEX DATA"));
    EXPECT_EQ(folder.Load("models/a.ski", folder.live), folder.live);
    EXPECT_EQ(folder.debug.Lines().back(), "PCK local source hit: models/a.ski from " + folder.pck.string());
}

TEST(PckLocalSources, ALooseFileIsReadOnlyInsideTheGameFolderAndOnlyWithAHash) {
    GameFolder folder;
    const Pck::Bytes secret = ToBytes("outside the game");
    PckFixtures::WriteFile(folder.root / "secret.bin", secret);
    for (const char* innerPath :
         {"..\\secret.bin", "../secret.bin", "/../secret.bin", "models/../../secret.bin", "C:\\secret.bin",
          "models\\..\\..\\secret.bin"}) {
        SCOPED_TRACE(innerPath);
        EXPECT_EQ(folder.Load(innerPath, secret), std::nullopt);
    }
    EXPECT_EQ(folder.debug.Count(LogLevel::Debug, "PCK local loose source skipped: "), 6);
    EXPECT_THAT(folder.debug.Containing("PCK local source hit"), IsEmpty());

    // Without a hash, any file of the right size would pass: the loose file is refused, while an
    // archive entry of that size (the archive's own bytes) is still taken.
    PckFixtures::WriteFile(folder.game / "models" / "a.ski", ToBytes("LIVE VERTEX DATA"));
    for (const char* hash : {"", "  "}) {
        EXPECT_EQ(folder.Load("models/a.ski", static_cast<std::int64_t>(folder.live.size()), hash),
                  folder.live);
    }
    PckFixtures::WriteFile(folder.game / "models" / "only-loose.txt", secret);
    EXPECT_EQ(folder.Load("models/only-loose.txt", -1, ""), std::nullopt);
}

TEST(PckLocalSources, AStageIsServedBeforeTheLiveArchiveIsOpened) {
    GameFolder folder;
    const Pck::Bytes staged = ToBytes("staged vertex data, longer");
    WriteArchive(folder.pck.string() + ".new", staged);

    // Any size and any content: the first candidate's entry, found in any spelling.
    EXPECT_EQ(folder.Load("MODELS/A.SKI", -1, ""), staged);
    EXPECT_EQ(folder.Indexed(), 1);
    EXPECT_THAT(folder.debug.Lines().front(), HasSubstr(".pck.new"));
    // The stage's entry does not match the live content, so the live archive is opened next.
    EXPECT_EQ(folder.Load("models\\A.ski", folder.live), folder.live);
    EXPECT_EQ(folder.Indexed(), 2);
}

TEST(PckLocalSources, CandidatesFollowTheStageArchiveAndBackupWithSideFiles) {
    TempDirectory folder;
    for (const char* name :
         {"models.pck", "models.2.stage.pck", "models.x.bak.pck", "models.1.STAGE.PCK", "models.stage.pck",
          "other.1.stage.pck", "models.1.stage.pkx", "models.bak.pck"}) {
        PckFixtures::WriteFile(folder / name, ToBytes("x"));
    }
    const fs::path pck = folder / "models.pck";
    EXPECT_THAT(PckLocalSources::GetLocalArchiveCandidates(pck),
                ElementsAre(pck.string() + ".new", pck, pck.string() + ".old", folder / "models.1.STAGE.PCK",
                            folder / "models.2.stage.pck", folder / "models.x.bak.pck"));
}

TEST(PckLocalSources, AChangedArchiveIsIndexedAgain) {
    GameFolder folder;
    ASSERT_EQ(folder.Load("models/a.ski", folder.live), folder.live);
    const auto held = folder.service.Sources().GetLocalArchiveSource(folder.pck, {});
    EXPECT_EQ(folder.Indexed(), 1);

    const Pck::Bytes changed = ToBytes("changed vertex data");
    WriteArchive(folder.pck, changed);
    EXPECT_EQ(folder.Load("models/a.ski", changed), changed);
    EXPECT_EQ(folder.Indexed(), 2);
    EXPECT_EQ(folder.Load("models/a.ski", changed), changed);
    EXPECT_EQ(folder.Indexed(), 2);

    // Forgotten sources are opened again on their next use, while one still held stays usable.
    folder.service.Sources().DisposeLocalSources();
    EXPECT_EQ(folder.Load("models/a.ski", changed), changed);
    EXPECT_EQ(folder.Indexed(), 3);
    EXPECT_NE(held->Find("models/b.ski"), nullptr);
}

TEST(PckLocalSources, AnEntryTheHashCacheRecordsAsOtherBytesIsNotReadUntilItsArchiveChanges) {
    GameFolder folder;
    const auto size = static_cast<std::int64_t>(folder.live.size());
    const std::string live = PckFixtures::Sha256Hex(folder.live);
    const std::vector<FileHashInfo> expected{{live, "models/a.ski", "models.pck", size}};
    // The record a check would leave had the entry other bytes of its size: that of a twin of the
    // archive (same lengths, time and entry sizes) checked under the archive's manifest path.
    const fs::path twin = folder.root / "twin.pck";
    WriteArchive(twin, ToBytes("LIVE VERTEX DATA"));
    fs::last_write_time(twin, fs::last_write_time(folder.pck));
    ASSERT_EQ(fs::file_size(twin), fs::file_size(folder.pck));
    LocalHashCache cache;
    folder.service.VerifyPckFiles(twin, "models.pck", expected, &cache, {});
    const RecordedDigests recorded{&cache, "models.pck"};
    const auto load = [&](const RecordedDigests& digests, std::string_view hash) {
        return folder.service.TryLoadInnerFileFromLocalSources(folder.game, folder.pck, "models\\a.ski", size,
                                                               hash, {}, digests);
    };

    // The entry is not read: it would have matched.
    EXPECT_EQ(load(recorded, live), std::nullopt);
    EXPECT_EQ(load({}, live), folder.live);
    EXPECT_EQ(load({&cache, ""}, live), folder.live);
    // Without a hash to compare, any content of the size is taken.
    EXPECT_EQ(load(recorded, ""), folder.live);
    // The record is of the live archive only: its backup is still looked at.
    WriteArchive(folder.pck.string() + ".old", folder.live);
    EXPECT_EQ(load(recorded, live), folder.live);
    EXPECT_EQ(folder.debug.Lines().back(),
              "PCK local source hit: models\\a.ski from " + folder.pck.string() + ".old");
    fs::remove(folder.pck.string() + ".old");

    // A changed archive is no longer what the record is of; a record of the wanted digest is read.
    fs::last_write_time(folder.pck, fs::last_write_time(folder.pck) + std::chrono::seconds(3));
    EXPECT_EQ(load(recorded, live), folder.live);
    folder.service.VerifyPckFiles(folder.pck, "models.pck", expected, &cache, {});
    EXPECT_EQ(load(recorded, live), folder.live);
}

TEST(PckLocalSources, AnArchiveThatFailsIsNotOpenedAgainUntilItChanges) {
    GameFolder folder;
    LogRecorder warnings(LogLevel::Warning);
    PckFixtures::WriteFile(folder.pck, PckFixtures::Noise(300, 5));

    EXPECT_EQ(folder.Load("models/a.ski", folder.live), std::nullopt);
    EXPECT_EQ(folder.Load("models/b.ski", -1, ""), std::nullopt);
    EXPECT_THAT(warnings.Lines(),
                ElementsAre(HasSubstr("PCK local source unreadable (" + folder.pck.string() + "): ")));

    WriteArchive(folder.pck, folder.live);
    EXPECT_EQ(folder.Load("models/a.ski", folder.live), folder.live);
    EXPECT_EQ(warnings.Lines().size(), 1u);
}

TEST(PckLocalSources, ACancellationPassesThroughEveryLookup) {
    GameFolder folder;
    PckFixtures::WriteFile(folder.game / "models" / "a.ski", folder.live);
    std::stop_source stop;
    stop.request_stop();
    const auto size = static_cast<std::int64_t>(folder.live.size());
    const std::string hash = PckFixtures::Sha256Hex(folder.live);
    EXPECT_THROW(folder.Load("models/a.ski", size, hash, stop.get_token()), CancelledError);
    EXPECT_THROW(folder.service.Sources().TryLoadExpectedLooseFile(folder.game / "models/a.ski", size, hash,
                                                                   stop.get_token()),
                 CancelledError);
    EXPECT_THROW(folder.service.Sources().TryLoadExpectedInnerFileFromArchive(folder.pck, "models/a.ski",
                                                                              size, hash, stop.get_token()),
                 CancelledError);
    // A cancelled lookup is no failure of the archive: it still serves.
    EXPECT_EQ(folder.service.Sources().TryLoadExpectedInnerFileFromArchive(folder.pck, "models/a.ski", size,
                                                                           hash, {}),
              folder.live);
}

TEST(PckLocalSources, ConcurrentRequestsOpenAnArchiveOnce) {
    GameFolder folder;
    constexpr int kReaders = 8;
    std::latch start(kReaders);
    std::vector<std::optional<Pck::Bytes>> results(kReaders);
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = i % 2 == 0 ? folder.Load("models/a.ski", folder.live)
                                    : folder.Load("models/b.ski", ToBytes("bone"));
        });
    }
    readers.clear();
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(results[i], i % 2 == 0 ? folder.live : ToBytes("bone"));
    }
    EXPECT_EQ(folder.Indexed(), 1);
}

TEST(PckLocalSources, ConcurrentRequestsForAnArchiveThatFailsOpenItOnce) {
    TempDirectory folder;
    const fs::path pck = folder / "models.pck";
    PckFixtures::FixtureArchive encrypted;
    encrypted.Flags = 0x40000000;
    encrypted.AesKey = Pck::Bytes(16, 7);
    encrypted.Entries.push_back({"models\\a.ski", ToBytes("vertex")});
    PckFixtures::WriteArchive(pck, encrypted);

    constexpr int kReaders = 6;
    std::latch asked(kReaders);
    std::atomic<int> opens = 0;
    // The key is asked for while the archive is opened: the first open waits until every request
    // is made and gives the others a moment to queue behind it (the result does not depend on
    // whether they did), then fails.
    PckPatchService service(
        std::make_shared<Pck::PckArchiveService>([&](const fs::path&) -> std::optional<Pck::Bytes> {
            if (opens.fetch_add(1) == 0) {
                asked.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            throw IoError("key store unavailable");
        }),
        IClock::System());
    LogRecorder warnings(LogLevel::Warning);
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            asked.count_down();
            EXPECT_EQ(service.Sources().TryLoadExpectedInnerFileFromArchive(pck, "models/a.ski", -1, "", {}),
                      std::nullopt);
        });
    }
    readers.clear();
    EXPECT_EQ(opens.load(), 1);
    EXPECT_THAT(warnings.Lines(), ElementsAre(HasSubstr("key store unavailable")));
}

}  // namespace
}  // namespace QuendaLauncher
