#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckWorkingPaths.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/PckServiceFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using PckFixtures::ToBytes;
using Testing::ArchiveContents;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::InnerFile;
using Testing::LogRecorder;
using Testing::TempDirectory;

// A game folder whose encrypted archives use one content key, asked for by logical name.
struct Folder {
    TempDirectory folder;
    fs::path live = folder / "interfaces.pck";
    fs::path staged = folder / "interfaces.pck.new";
    Pck::Bytes key = Pck::Bytes(32, 0x5A);
    std::vector<std::string> keyRequests;
    std::shared_ptr<Pck::PckArchiveService> archives =
        std::make_shared<Pck::PckArchiveService>([this](const fs::path& path) -> std::optional<Pck::Bytes> {
            if (PckNames::GetLogicalArchiveName(path) != "interfaces.pck") {
                return std::nullopt;
            }
            return key;
        });
    PckPatchService service{archives, IClock::System(),
                            [this](const fs::path& name) -> std::optional<Pck::Bytes> {
                                keyRequests.push_back(name.string());
                                return key;
                            },
                            "3.1.4"};

    static PckContainerEntry Record(bool aes) {
        PckContainerEntry record;
        record.archiveVersion = 0x20002;
        record.algorithmId = 0;
        record.isAesEncrypted = aes;
        record.description = std::string("Test package");
        record.files = std::vector<PckInnerFileEntry>(4);
        return record;
    }
    // Adds entries to an archive through the library.
    void Fill(const fs::path& path, const std::vector<std::string>& names) {
        Pck::PckMutableArchive archive = archives->OpenArchive(path, {});
        archives->StreamSaveArchive(
            archive, names,
            [](const std::string& name, std::stop_token) { return ToBytes("content of " + name); },
            std::nullopt, {}, {});
        archive.Dispose();
    }
};

TEST(PckRebuild, AnEmptyArchiveIsMadeAsTheContainerRecordSays) {
    Folder f;
    LogRecorder info(LogLevel::Info);
    f.service.Delta().CreateEmptyArchive(f.staged, nullptr, {});
    Pck::PckMutableArchive plain = f.archives->OpenArchive(f.staged, {});
    EXPECT_EQ(plain.Version, 0x20002u);
    EXPECT_EQ(plain.Description, "Tarnesk File Package.");
    EXPECT_FALSE(plain.IsAesEncrypted);
    EXPECT_TRUE(plain.Entries.empty());
    plain.Dispose();
    EXPECT_THAT(info.StartingWith("PCK write start: "), testing::IsEmpty());
    EXPECT_THAT(f.keyRequests, testing::IsEmpty());

    const PckContainerEntry record = Folder::Record(/*aes=*/true);
    f.service.Delta().CreateEmptyArchive(f.staged, &record, {});
    Pck::PckMutableArchive encrypted = f.archives->OpenArchive(f.staged, {});
    EXPECT_EQ(encrypted.Description, "Test package");
    EXPECT_TRUE(encrypted.IsAesEncrypted);
    encrypted.Dispose();
    // The staged file stands for the live archive: its key is asked for by the live name.
    EXPECT_THAT(f.keyRequests, ElementsAre("interfaces.pck"));
    EXPECT_THAT(info.StartingWith("PCK write start: "),
                ElementsAre(HasSubstr("launcherVersion=3.1.4, mode=create-empty, path=" + f.staged.string() +
                                      ", isAesEncrypted=True, totalFiles=4, upserts=0, removals=0")));
}

// The content key is a secret: no copy of it may be left in memory given back, whether the
// creation succeeds or fails. A child program watches every freed block for it.
TEST(PckRebuild, NoCopyOfTheContentKeyOutlivesTheCreation) {
    TempDirectory folder;
    const Testing::ChildResult result =
        Testing::RunChild(Testing::HelperProgram("KeyTraceChild"), {folder.Path().string()});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_TRUE(fs::exists(folder / "interfaces.pck.new"));
    EXPECT_EQ(result.Output, "unwiped 0\nunwiped 0\n");
}

TEST(PckRebuild, ValidationOpensListsAndSamplesEncryptedEntries) {
    struct Case {
        const char* name;
        bool aes;
        std::vector<std::string> entries;
        const char* logged;  // the Info line, or none when validation fails
    };
    const Case cases[] = {
        {"unencrypted",
         false,
         {"a", "b", "c", "d"},
         "PCK .new validation skipped: path={}, isAesEncrypted=False, files=4"},
        {"encrypted, one entry",
         true,
         {"a"},
         "PCK .new validation ok: path={}, isAesEncrypted=True, sampledFiles=1, files=1"},
        {"encrypted, four entries",
         true,
         {"a", "b", "c", "d"},
         "PCK .new validation ok: path={}, isAesEncrypted=True, sampledFiles=3, files=4"},
        {"no entries", false, {}, nullptr},
    };
    for (const Case& c : cases) {
        Folder f;
        const PckContainerEntry record = Folder::Record(c.aes);
        f.service.Delta().CreateEmptyArchive(f.staged, &record, {});
        if (!c.entries.empty()) {
            f.Fill(f.staged, c.entries);
        }
        LogRecorder info(LogLevel::Info);
        if (c.logged == nullptr) {
            try {
                f.service.Verifier().ValidateWrittenArchive(f.staged, {});
                ADD_FAILURE() << c.name;
            } catch (const InvalidDataError& failure) {
                EXPECT_EQ(std::string(failure.what()),
                          "PCK .new archive validation failed before replacement: " + f.staged.string());
                EXPECT_THAT(DescribeChain(failure), testing::Contains(HasSubstr(" contains 0 files")));
            }
            continue;
        }
        f.service.Verifier().ValidateWrittenArchive(f.staged, {});
        std::string expected = c.logged;
        expected.replace(expected.find("{}"), 2, f.staged.string());
        EXPECT_THAT(info.StartingWith("PCK .new validation "), ElementsAre(expected)) << c.name;
    }
}

TEST(PckRebuild, ValidationReportsDamageAndPassesOtherFailuresOn) {
    Folder f;
    const PckContainerEntry record = Folder::Record(/*aes=*/true);
    f.service.Delta().CreateEmptyArchive(f.staged, &record, {});
    f.Fill(f.staged, {"a", "b"});

    // An entry that does not decrypt is damage of the written archive.
    f.key[0] ^= 1;
    EXPECT_THROW(f.service.Verifier().ValidateWrittenArchive(f.staged, {}), InvalidDataError);
    f.key[0] ^= 1;

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(f.service.Verifier().ValidateWrittenArchive(f.staged, stop.get_token()), CancelledError);

    // A file that is not an archive at all fails in the opening, which is passed on as it is.
    Testing::WriteText(f.staged, "not an archive");
    try {
        f.service.Verifier().ValidateWrittenArchive(f.staged, {});
        ADD_FAILURE();
    } catch (const std::exception& failure) {
        EXPECT_NE(dynamic_cast<const ArchiveFailure*>(&failure), nullptr) << failure.what();
        EXPECT_THAT(failure.what(), testing::Not(HasSubstr("validation failed")))
            << "the opening's failure was wrapped";
    }
}

// ----- the staged full rebuild -----

const std::map<std::string, Pck::Bytes> kNewEntries = {{"data\\a.txt", ToBytes("alpha")},
                                                       {"data\\b.txt", ToBytes("beta")}};

std::vector<RepairedFileInfo> NewFiles() {
    return {InnerFile("data/a.txt", ToBytes("alpha")), InnerFile("data\\b.txt", ToBytes("beta"))};
}

TEST(PckRebuild, TheNewArchiveReplacesThePreviousOneOrIsInstalledFirstTime) {
    for (const bool hadLive : {true, false}) {
        Folder f;
        if (hadLive) {
            Pck::PckWriter::RewriteNewArchive(f.live, {{"old\\gone.txt", ToBytes("previous")}});
        }
        Testing::WriteText(f.folder / "interfaces.pck.x.tmp.new", "orphan of an earlier run");
        LogRecorder info(LogLevel::Info);
        f.service.RepairFromFilesSafely(f.live, Folder::Record(false), NewFiles(), {}, {});
        EXPECT_EQ(ArchiveContents(f.live, *f.archives), kNewEntries) << hadLive;
        EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck")) << hadLive;
        EXPECT_THAT(info.StartingWith("PCK write start: "),
                    ElementsAre(HasSubstr(", mode=full-rebuild, path=" + f.live.string() +
                                          ", isAesEncrypted=False, totalFiles=4, upserts=2, removals=0"),
                                HasSubstr(", mode=create-empty, path=" + f.staged.string())));
        EXPECT_THAT(info.StartingWith("PCK write complete: "),
                    ElementsAre(HasSubstr(", mode=full-rebuild, path=" + f.staged.string() +
                                          ", isAesEncrypted=False, files=2, ")));
    }
}

// With a save that digests what it writes, the archive goes live without waiting for the digests;
// the complete line follows, once, with the digests of the files that went live.
TEST(PckRebuild, TheCompleteLineFollowsWithTheDigestsOfTheFilesThatWentLive) {
    TempDirectory folder;
    const fs::path live = folder / "models.pck";
    Pck::PckStreamSaveOptions writer;
    writer.DigestWrittenFiles = true;
    LogRecorder info(LogLevel::Info);
    {
        PckPatchService service(
            std::make_shared<Pck::PckArchiveService>(Pck::PckContentKeyProvider{}, writer), IClock::System(),
            [](const fs::path&) -> std::optional<Pck::Bytes> { return std::nullopt; }, "3.1.4");
        service.RepairFromFilesSafely(live, Folder::Record(false), NewFiles(), {}, {});
        Pck::PckArchiveService reader;
        EXPECT_EQ(ArchiveContents(live, reader), kNewEntries);
    }  // the service writes the lines still waiting for their digests before it goes
    const WrittenArchiveHashes hashes = PckWriteLog::ComputeWrittenArchiveHashes(live, std::nullopt, {});
    EXPECT_THAT(info.StartingWith("PCK write complete: "),
                ElementsAre(HasSubstr(
                    fmt::format(", mode=full-rebuild, path={}.new, isAesEncrypted=False, files=2, "
                                "pckSize={}, pckHash={}, pkxSize=0, pkxHash=none, archiveHash={}",
                                live.string(), fs::file_size(live), hashes.PckHash, hashes.ArchiveHash))));
}

// A stop while the stage is written leaves it with its journal; the next rebuild settles it
// through recovery (a stage stopped before its entries were saved holds none and is cleaned),
// then starts its own transaction.
TEST(PckRebuild, AStopWhileWritingPausesAndTheNextRebuildStartsAfresh) {
    Folder f;
    Pck::PckWriter::RewriteNewArchive(f.live, {{"old\\gone.txt", ToBytes("previous")}});
    const std::string previous = Testing::ReadText(f.live);
    std::stop_source stop;
    LogRecorder info(LogLevel::Info);
    std::vector<RepairedFileInfo> files = {
        InnerFile("data/a.txt", ToBytes("alpha"), [&] { stop.request_stop(); }),
        InnerFile("data/b.txt", ToBytes("beta"))};
    EXPECT_THROW(f.service.RepairFromFilesSafely(f.live, Folder::Record(false), files, {}, stop.get_token()),
                 CancelledError);
    EXPECT_EQ(info.Count(LogLevel::Info, "PCK transaction paused before completion: " + f.live.string()), 1);
    const fs::path journalPath = PckWorkingPaths::For(f.live).RepairJournal;
    const auto paused = PckTransactionJournals::LoadRepairJournal(journalPath);
    EXPECT_EQ(paused.State(), RepairTransactionState::Staging);
    EXPECT_TRUE(fs::exists(f.staged));
    EXPECT_EQ(Testing::ReadText(f.live), previous);

    std::string transactionAtWrite;
    files = {InnerFile("data/a.txt", ToBytes("alpha"),
                       [&] {
                           transactionAtWrite = std::string(Json::Text(
                               PckTransactionJournals::LoadRepairJournal(journalPath).transactionId));
                       }),
             InnerFile("data/b.txt", ToBytes("beta"))};
    f.service.RepairFromFilesSafely(f.live, Folder::Record(false), files, {}, {});
    EXPECT_FALSE(transactionAtWrite.empty());
    EXPECT_NE(transactionAtWrite, std::string(Json::Text(paused.transactionId)));
    EXPECT_EQ(ArchiveContents(f.live, *f.archives), kNewEntries);
    EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck"));
}

// Whatever fails, the previous archive stays whole at the live name and no working file or
// journal is left: a failure while writing the stage, and one in the middle of the promotion.
TEST(PckRebuild, AFailureLeavesThePreviousArchiveAndNoWorkingFiles) {
    struct Case {
        const char* name;
        bool failLoad;
        bool failPromotion;
    };
    for (const Case& c :
         {Case{"loading an inner file", true, false}, Case{"moving the new archive in", false, true}}) {
        Folder f;
        Pck::PckWriter::RewriteNewArchive(f.live, {{"old\\gone.txt", ToBytes("previous")}});
        const std::string previous = Testing::ReadText(f.live);
        std::vector<RepairedFileInfo> files = NewFiles();
        if (c.failLoad) {
            files.push_back(
                InnerFile("data/c.txt", {}, [] { throw IoError("The payload could not be read."); }));
        }
        // The first move of the new archive to the live name fails; putting the previous one
        // back there succeeds.
        bool failed = false;
        Platform::ScopedFileFault fault([&](Platform::FileOperation operation, const fs::path& path) {
            const bool fail =
                c.failPromotion && !failed && operation == Platform::FileOperation::Move && path == f.live;
            failed |= fail;
            return fail ? EIO : 0;
        });
        EXPECT_THROW(f.service.RepairFromFilesSafely(f.live, Folder::Record(false), files, {}, {}),
                     LauncherError)
            << c.name;
        EXPECT_EQ(Testing::ReadText(f.live), previous) << c.name;
        EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck")) << c.name;
    }
}

// An in-place journal left by an interrupted append describes the previous files: the rebuild
// reverts it before it starts, and refuses to replace the archive while it cannot.
TEST(PckRebuild, AStaleInPlaceJournalIsSettledFirst) {
    for (const bool revertFails : {false, true}) {
        Folder f;
        Pck::PckWriter::RewriteNewArchive(f.live, {{"old\\gone.txt", ToBytes("previous")}});
        const std::string previous = Testing::ReadText(f.live);
        const auto header = PckTransactionJournals::ReadSafeHeader(f.live);
        const fs::path inPlace = PckWorkingPaths::For(f.live).InPlaceJournal;
        PckTransactionJournals::WriteInPlaceJournal(inPlace, f.live,
                                                    static_cast<std::int64_t>(previous.size()), header, false,
                                                    {}, 0, 0, std::nullopt);
        {
            std::ofstream append(f.live, std::ios::binary | std::ios::app);
            append << "half an appended entry";
        }
        const std::string appended = Testing::ReadText(f.live);
        Platform::ScopedFileFault locked([&](Platform::FileOperation operation, const fs::path& path) {
            return revertFails && operation == Platform::FileOperation::Write && path == f.live ? EBUSY : 0;
        });
        if (revertFails) {
            EXPECT_THROW(f.service.RepairFromFilesSafely(f.live, Folder::Record(false), NewFiles(), {}, {}),
                         IoError);
            EXPECT_EQ(Testing::ReadText(f.live), appended);
            EXPECT_THAT(Testing::FileNames(f.folder.Path()),
                        ElementsAre("interfaces.pck", "interfaces.pck.inplacetx.json"));
        } else {
            f.service.RepairFromFilesSafely(f.live, Folder::Record(false), NewFiles(), {}, {});
            EXPECT_EQ(ArchiveContents(f.live, *f.archives), kNewEntries);
            EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck"));
        }
    }
}

// An append of the library's that stopped part-way leaves an undo record beside the archive,
// applied when the archive is next opened. Left beside the new archive, it would cut that one to
// the previous length and write the previous head over it.
TEST(PckRebuild, AnUndoRecordOfThePreviousArchiveIsSettledBeforeItIsReplaced) {
    Folder f;
    Pck::PckWriter::RewriteNewArchive(f.live, {{"old\\gone.txt", ToBytes("previous")}});
    Pck::PckAppendUndo undo;
    undo.MainLength = fs::file_size(f.live);
    undo.Regions.push_back({0, PckTransactionJournals::ReadSafeHeader(f.live)});
    undo.Save(f.live);

    f.service.RepairFromFilesSafely(f.live, Folder::Record(false), NewFiles(), {}, {});

    EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck"));
    EXPECT_EQ(ArchiveContents(f.live, *f.archives), kNewEntries);
}

// The next rebuild after one that stopped looks its inner files up on the disk first, as the
// update does, and the archive it is writing is among the places looked in: a stage stopped
// while being written (nothing worth keeping) and one stopped when whole but not yet marked so
// (kept by recovery). Whatever it finds there, the new archive holds exactly the inner files.
TEST(PckRebuild, ARebuildAfterAStoppedOneLooksItsFilesUpOnTheDisk) {
    const std::map<std::string, Pck::Bytes> expected = {{"data\\a.txt", ToBytes("alpha")},
                                                        {"data\\b.txt", ToBytes("content of data/b.txt")}};
    for (const bool stageWhole : {false, true}) {
        Folder f;
        Pck::PckWriter::RewriteNewArchive(
            f.live, {{"data\\a.txt", ToBytes("alpha")}, {"old\\gone.txt", ToBytes("previous")}});
        if (stageWhole) {
            PckTransactionJournals::SaveRepairJournal(
                PckTransactionJournals::CreateRepairJournal(PckWorkingPaths::For(f.live)));
            f.service.Delta().CreateEmptyArchive(f.staged, nullptr, {});
            f.Fill(f.staged, {"data/b.txt"});
        } else {
            std::stop_source stop;
            const std::vector<RepairedFileInfo> stopped = {
                InnerFile("data/a.txt", ToBytes("alpha"), [&] { stop.request_stop(); }),
                InnerFile("data/b.txt", ToBytes("content of data/b.txt"))};
            EXPECT_THROW(
                f.service.RepairFromFilesSafely(f.live, Folder::Record(false), stopped, {}, stop.get_token()),
                CancelledError);
        }
        std::mutex mutex;
        std::vector<std::string> downloaded;
        std::vector<RepairedFileInfo> files;
        for (const auto& [innerPath, content] : expected) {
            const auto size = static_cast<std::int64_t>(content.size());
            files.push_back(RepairedFileInfo{innerPath,
                                             std::make_shared<const RepairedFileInfo::Loader>(
                                                 [&, innerPath, content, size](std::stop_token token) {
                                                     if (auto local =
                                                             f.service.TryLoadInnerFileFromLocalSources(
                                                                 f.folder.Path(), f.live, innerPath, size,
                                                                 PckFixtures::Sha256Hex(content), token)) {
                                                         return *local;
                                                     }
                                                     const std::lock_guard lock(mutex);
                                                     downloaded.push_back(innerPath);
                                                     return content;
                                                 }),
                                             size});
        }
        f.service.RepairFromFilesSafely(f.live, Folder::Record(false), files, {}, {});
        EXPECT_EQ(ArchiveContents(f.live, *f.archives), expected) << stageWhole;
        EXPECT_THAT(Testing::FileNames(f.folder.Path()), ElementsAre("interfaces.pck")) << stageWhole;
        // The live archive still holds the unchanged file.
        EXPECT_THAT(downloaded, testing::Not(testing::Contains("data\\a.txt"))) << stageWhole;
    }
}

}  // namespace
}  // namespace QuendaLauncher
