/*
 * Exercises applying a partial delta, meaning upserts and removals, to a live archive, together
 * with the two checks that steer it: whether dead space calls for a rewrite and whether an append
 * still fits. A delta is first tried in place; when that is declined it goes through a staged .new
 * file, which is appended to or, failing that, rewritten as a stream. An archive without room
 * skips the attempt and is rewritten once. Tests judge the outcome by the archive's contents, the
 * file names left in the folder and the recorded log lines, which reveal the route taken.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Pck/PckTransactionJournals.h"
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
using testing::Pair;
using Testing::TempDirectory;

// A small single-file archive beside nothing else.
struct Live {
    // Member order matters: pck is built from folder and service from archives, so each has to be
    // declared after what it uses. Members are destroyed in reverse, so the folder outlives the
    // service.
    TempDirectory folder;
    fs::path pck = folder / "models.pck";
    Pck::Bytes a = ToBytes("vertex bone vertex bone vertex bone");
    Pck::Bytes b = PckFixtures::Noise(700, 3);
    std::shared_ptr<Pck::PckArchiveService> archives = std::make_shared<Pck::PckArchiveService>();
    PckPatchService service{archives, IClock::System()};

    Live() { Pck::PckWriter::RewriteNewArchive(pck, {{"models\\a.ski", a}, {"models\\b.ski", b}}); }
};

// Upserts and removals may be given with forward slashes and capitals: New/Added.txt is stored as
// new\added.txt, and models/b.ski removes models\b.ski.
TEST(PckSafeDelta, AnArchiveWithRoomTakesTheDeltaInPlace) {
    Live live;
    const auto added = ToBytes("added");
    LogRecorder info(LogLevel::Info);

    live.service.ApplyPartialDeltaSafely(live.pck, {InnerFile("New/Added.txt", added)}, {"models/b.ski"}, {},
                                         {});

    EXPECT_THAT(ArchiveContents(live.pck),
                ElementsAre(Pair("models\\a.ski", live.a), Pair("new\\added.txt", added)));
    // A single name means that neither a stage, a backup nor a journal remains.
    EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
    const std::string path = live.pck.string();
    EXPECT_THAT(
        info.StartingWith("PCK write start: "),
        ElementsAre(HasSubstr(", mode=in-place-append, path=" + path +
                              ", isAesEncrypted=unknown, totalFiles=unknown, upserts=1, removals=1")));
    EXPECT_THAT(info.StartingWith("PCK write complete: "),
                ElementsAre(fmt::format("PCK write complete: mode=in-place-append, path={}, size={}", path,
                                        fs::file_size(live.pck))));
    EXPECT_THAT(info.StartingWith("PCK step: "),
                ElementsAre(testing::MatchesRegex(
                    "PCK step: models\\.pck installed, mode=in-place-append, in [0-9]+s")));
}

// A missing archive counts as having room, so the in-place mode is started first and the staged
// one second, which is why two start lines are expected.
TEST(PckSafeDelta, AMissingArchiveFailsAndLeavesNoJournal) {
    TempDirectory folder;
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
    LogRecorder info(LogLevel::Info);

    // Nothing to append to in place; the copy into the stage then finds no live file.
    EXPECT_THROW(service.ApplyPartialDeltaSafely(folder / "absent.pck", {InnerFile("a.txt", ToBytes("a"))},
                                                 {}, {}, {}),
                 std::exception);

    EXPECT_THAT(Testing::FileNames(folder.Path()), testing::IsEmpty());
    EXPECT_THAT(info.StartingWith("PCK write start: "),
                ElementsAre(HasSubstr("mode=in-place-append"), HasSubstr("mode=partial-delta")));
}

// Unsigned 32-bit, so products stay exact up to 4095 * MiB; the largest used here is 200 * MiB.
constexpr std::uint32_t MiB = 1u << 20;

TEST(PckSafeDelta, DeadSpaceAboveTheThresholdsCallsForARewrite) {
    // Entries that claim their sizes: the data area is a hole in the file, so no test writes
    // hundreds of megabytes.
    const auto entry = [](const char* path, std::uint32_t offset, std::uint32_t size, std::uint32_t stored) {
        // The entry claims StoredSize bytes but carries an empty buffer, so the index describes
        // content that is never written.
        PckFixtures::FixtureEntry e;
        e.GbkPath = path;
        e.Compress = false;
        e.Offset = offset;
        e.Size = size;
        e.StoredSize = stored;
        e.Stored = Pck::Bytes();
        return e;
    };
    struct Case {
        const char* name;
        std::optional<std::uint32_t> dataArea;  // none: a file of this many bytes that is no archive
        std::uint32_t fileBytes;
        std::vector<PckFixtures::FixtureEntry> entries;
        bool compacts;
        const char* line;  // the Info or Warning line, with {} for the path
    };
    // Capacity is the data area, and dead bytes are capacity minus the stored sizes. With 200 MiB
    // and 50 + 40 stored, 110 MiB are dead, a ratio of 0.55, which triggers; with 50 + 60 stored,
    // 90 MiB are dead, but 0.45 is too low. The 128 MiB case shows that exactly 64 MiB dead at
    // exactly 0.50 is enough. The two files that are no archive bracket the size check: 63 MiB is
    // passed over silently, while 64 MiB is opened and fails with a warning.
    const Case cases[] = {
        {"63 MiB in all, never opened", std::nullopt, 63 * MiB, {}, false, nullptr},
        {"200 MiB of data, 90 MiB stored",
         200 * MiB,
         0,
         // A compressed entry counts its stored size, a plain one its size.
         {entry("a", 12, 100 * MiB, 50 * MiB), entry("b", 12 + 50 * MiB, 40 * MiB, 40 * MiB)},
         true,
         "PCK compaction triggered: {}, deadBytes=115343360, deadRatio=0.55, liveStored=94371840, "
         "capacity=209715200 \u2192 full rewrite"},
        {"200 MiB of data, 110 MiB stored",
         200 * MiB,
         0,
         {entry("a", 12, 100 * MiB, 50 * MiB), entry("b", 12 + 50 * MiB, 60 * MiB, 60 * MiB)},
         false,
         nullptr},
        {"exactly half of 128 MiB dead",
         128 * MiB,
         0,
         {entry("a", 12, 64 * MiB, 64 * MiB)},
         true,
         "PCK compaction triggered: {}, deadBytes=67108864, deadRatio=0.50, liveStored=67108864, "
         "capacity=134217728 \u2192 full rewrite"},
        {"64 MiB that is no archive", std::nullopt, 64 * MiB, {}, false, "PCK compaction check skipped ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        const fs::path pck = folder / "big.pck";
        if (c.dataArea) {
            PckFixtures::FixtureArchive archive;
            archive.Entries = c.entries;
            // Data starts at offset 12, so placing the index at 12 + dataArea makes the capacity
            // come out as dataArea exactly.
            archive.IndexOffset = 12 + *c.dataArea;
            PckFixtures::WriteArchive(pck, archive);
        } else {
            PckFixtures::WriteFile(pck, {});
            // Growing the empty file gives it the size to be tested without writing the bytes.
            fs::resize_file(pck, c.fileBytes);
        }
        PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};
        LogRecorder log;

        // The check is called directly and no delta is applied, so the oversized claims in the
        // entries are never followed.
        EXPECT_EQ(service.Writer().ShouldCompactBeforePartialDelta(pck, {}), c.compacts);

        // No expected line means the log has to be empty altogether, not merely free of a
        // compaction message.
        if (c.line == nullptr) {
            EXPECT_THAT(log.Lines(), testing::IsEmpty());
        } else if (c.compacts) {
            // The pattern comes from the case table and is not a compile-time constant, hence
            // fmt::runtime.
            EXPECT_THAT(log.At(LogLevel::Info), ElementsAre(fmt::format(fmt::runtime(c.line), pck.string())));
        } else {
            // Only the start is compared, since the rest of the warning is not fixed by the table.
            EXPECT_THAT(log.At(LogLevel::Warning), ElementsAre(testing::StartsWith(c.line)));
        }
    }
}

// An append fits while the current size, the sum of the upsert sizes and a 32 MiB margin stay
// within the limit, the limit itself included. For an unsplit file of 1000 bytes that leaves
// 2147483392 - 1000 - 33554432 = 2113927960 bytes.
TEST(PckSafeDelta, RoomForAnAppendKeepsTheReserveBelowTheOffsetLimits) {
    constexpr std::int64_t kPckLimit = 0x7FFFFF00;
    constexpr std::int64_t kPkxLimit = 0x800000FF;
    constexpr std::int64_t kMargin = 32 * MiB;
    struct Case {
        const char* name;
        std::optional<std::uint32_t> pckBytes;  // none: no .pck
        std::optional<std::uint32_t> pkxBytes;  // none: unsplit
        std::vector<std::int64_t> sizes;
        bool room;
    };
    // Each boundary is tested from both sides, one byte apart. In the split cases only the 5000
    // bytes of the .pkx are subtracted, not the 1000 of the .pck. With no archive there is nothing
    // to measure, so even a size equal to the whole limit is accepted.
    const Case cases[] = {
        {"no archive", std::nullopt, std::nullopt, {kPckLimit}, true},
        {"unsplit, exactly the room", 1000, std::nullopt, {kPckLimit - 1000 - kMargin - 10, 10}, true},
        {"unsplit, one byte more", 1000, std::nullopt, {kPckLimit - 1000 - kMargin - 10, 11}, false},
        {"split, the .pkx up to the package limit", 1000, 5000, {kPkxLimit - 5000 - kMargin}, true},
        {"split, one byte more", 1000, 5000, {kPkxLimit - 5000 - kMargin + 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory folder;
        const fs::path pck = folder / "room.pck";
        if (c.pckBytes) {
            // Filler bytes are enough, because the answer depends on the file's size and not on
            // its being a readable archive.
            PckFixtures::WriteFile(pck, Pck::Bytes(*c.pckBytes, 1));
        }
        if (c.pkxBytes) {
            PckFixtures::WriteFile(folder / "room.pkx", Pck::Bytes(*c.pkxBytes, 2));
        }
        std::vector<RepairedFileInfo> upserts;
        for (const std::int64_t size : c.sizes) {
            // Sizes alone count, so the content is null. Both upserts of a case share the path x
            // and are still added up, which is what the pair 10 and 11 relies on.
            upserts.push_back(RepairedFileInfo{"x", nullptr, size});
        }
        EXPECT_EQ(PckDeltaWriter::HasRoomForAppend(pck, upserts), c.room);
    }
}

TEST(PckSafeDelta, AnArchiveWithoutRoomIsRewrittenOnceWithoutAnAppendAttempt) {
    Live live;
    const auto added = ToBytes("added");
    RepairedFileInfo big = InnerFile("big.txt", added);
    // The smallest size that is refused: one byte beyond limit minus file size minus margin. Only
    // the claimed size is huge; the content remains the five bytes of "added", so the rewrite is
    // quick.
    big.Size = 0x7FFFFF00 - static_cast<std::int64_t>(fs::file_size(live.pck)) - 32 * MiB + 1;
    std::vector<Pck::PckSaveProgress> reports;
    LogRecorder info(LogLevel::Info);

    live.service.ApplyPartialDeltaSafely(
        live.pck, {big}, {}, [&](const Pck::PckSaveProgress& report) { reports.push_back(report); }, {});

    EXPECT_THAT(ArchiveContents(live.pck), ElementsAre(Pair("big.txt", added), Pair("models\\a.ski", live.a),
                                                       Pair("models\\b.ski", live.b)));
    EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
    EXPECT_THAT(info.StartingWith("PCK step: models.pck has no room"),
                ElementsAre("PCK step: models.pck has no room to append, rewriting it once"));
    EXPECT_THAT(info.StartingWith("PCK write start: "),
                ElementsAre(HasSubstr(", mode=compaction-rewrite, ")));
    // The trailing space is significant. The message "has no room to append, rewriting it once"
    // has a comma after the word and is not matched, while the lines of an append attempt would
    // be.
    EXPECT_THAT(info.Containing("append "), testing::IsEmpty());
    // The path ends in .new because completion is logged for the stage, before it takes the live
    // file's place.
    EXPECT_THAT(info.StartingWith("PCK write complete: "),
                ElementsAre(HasSubstr(", mode=compaction-rewrite, path=" + live.pck.string() + ".new, ")));
    EXPECT_THAT(
        info.StartingWith("PCK step: "),
        ElementsAre(
            testing::_,
            testing::MatchesRegex("PCK step: models\\.pck written, mode=compaction-rewrite, [0-9]+s so far"),
            testing::MatchesRegex("PCK step: models\\.pck installed, mode=compaction-rewrite, in [0-9]+s")));
    // The last report: the stage is written and is being checked before it goes live.
    const auto validating = std::find_if(reports.rbegin(), reports.rend(), [](const Pck::PckSaveProgress& r) {
        return r.Phase == "Validating";
    });
    // Has to be an ASSERT, since the lines below dereference the iterator.
    ASSERT_NE(validating, reports.rend());
    EXPECT_EQ(validating, reports.rbegin());
    EXPECT_EQ(validating->CurrentFile, "models.pck");
    EXPECT_EQ(validating->Processed, 1);
    EXPECT_EQ(validating->Total, 1);
    EXPECT_EQ(validating->Percent, 99);
}

// Runs the same upsert twice to reach both ends of the fallback chain: in place, then an append to
// the stage, then, if that declines too, a stream rewrite of the stage. The resulting archive has
// to be identical either way.
TEST(PckSafeDelta, ADeclinedInPlaceAppendFallsBackToTheStage) {
    for (const bool stagedDeclines : {false, true}) {
        SCOPED_TRACE(stagedDeclines ? "the staged append declines too" : "the staged append takes it");
        Live live;
        const auto added = ToBytes("added");
        // Too little memory for any append; when the stage may append, the limit goes back up as
        // soon as the in-place attempt has fetched the content (and has declined by then).
        Testing::AppendMemoryLimit limit(*live.archives, 1);
        // Called when the upsert's content is fetched. By then the in-place attempt is bound to
        // the 1-byte limit, so raising it affects only the staged append that comes next.
        const auto raise = [stagedDeclines, &live] {
            if (!stagedDeclines) {
                live.archives->SetAppendMemoryLimit(Pck::DefaultAppendMemoryLimit);
            }
        };
        LogRecorder info(LogLevel::Info);

        live.service.ApplyPartialDeltaSafely(live.pck, {InnerFile("models/a.ski", added, raise)}, {}, {}, {});

        EXPECT_THAT(ArchiveContents(live.pck),
                    ElementsAre(Pair("models\\a.ski", added), Pair("models\\b.ski", live.b)));
        EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
        const std::string path = live.pck.string();
        const std::string reason =
            " (reason: new content needs more memory than an append may hold (1 bytes))";
        EXPECT_THAT(info.StartingWith("PCK write start: "),
                    ElementsAre(HasSubstr(", mode=in-place-append, "), HasSubstr(", mode=partial-delta, ")));
        // These lines are compared in full and in order. The start line's "mode=in-place-append,"
        // has a comma after the word, so the search for "append " with a space does not pick it
        // up.
        std::vector<std::string> fallback = {
            "PCK in-place append unavailable, falling back to staged path: " + path + reason,
            "PCK save path: .new append attempt for " + path + " (1 upserts, 0 removals)"};
        fallback.push_back(stagedDeclines
                               ? "PCK .new append unavailable, falling back to .new stream rewrite: " + path +
                                     reason
                               : "PCK .new append complete: " + path);
        EXPECT_EQ(info.Containing("append "), fallback);
        // Looked up separately because this line lacks the text "append " and so cannot appear in
        // the list above.
        EXPECT_EQ(info.StartingWith("PCK save path: .new stream rewrite").size(), stagedDeclines ? 1u : 0u);
        // The declined in-place attempt logs a start but no completion, so just one complete line
        // is expected against two start lines.
        EXPECT_THAT(info.StartingWith("PCK write complete: "),
                    ElementsAre(HasSubstr(", mode=partial-delta, ")));
        EXPECT_THAT(info.StartingWith("PCK step: models.pck installed"),
                    ElementsAre(testing::MatchesRegex(
                        "PCK step: models\\.pck installed, mode=partial-delta, in [0-9]+s")));
    }
}

// A stop and a failure are treated differently. After a stop the journal stays behind, so that a
// later delta can settle the transaction; after a failure the stage and the journal are removed at
// once. The live archive keeps its old contents in both cases.
TEST(PckSafeDelta, AStopDuringTheStagedWriteLeavesTheJournalAndAFailureCleansUp) {
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "stopped" : "failed");
        Live live;
        const auto before = ArchiveContents(live.pck);
        std::stop_source stop;
        // Rewritten for want of room, so the stage is written at once; the content's loader
        // stops the operation, or the upsert has no content at all.
        RepairedFileInfo upsert = stopped ? InnerFile("c.txt", ToBytes("c"), [&stop] { stop.request_stop(); })
                                          : RepairedFileInfo{"c.txt", nullptr, 1};
        // The claimed size equals the whole offset limit, so with the archive's own bytes and the
        // margin on top it can never fit.
        upsert.Size = 0x7FFFFF00;
        LogRecorder info(LogLevel::Info);
        const auto apply = [&] {
            live.service.ApplyPartialDeltaSafely(live.pck, {upsert}, {}, {}, stop.get_token());
        };

        if (stopped) {
            // The loader only requests the stop and still returns its content; it is the service
            // that notices the token and throws.
            EXPECT_THROW(apply(), CancelledError);
            const fs::path journal = live.pck.string() + ".repairtx.json";
            ASSERT_TRUE(fs::exists(journal));
            // Staging is the state from before any backup or promotion, so the live file has not
            // been moved yet.
            EXPECT_EQ(PckTransactionJournals::LoadRepairJournal(journal).State(),
                      RepairTransactionState::Staging);
            EXPECT_THAT(info.StartingWith("PCK step: "),
                        ElementsAre(testing::_, testing::MatchesRegex(
                                                    "PCK step: models\\.pck interrupted after [0-9]+s")));
            EXPECT_THAT(info.StartingWith("PCK transaction paused"),
                        ElementsAre("PCK transaction paused before completion: " + live.pck.string()));
        } else {
            EXPECT_THROW(apply(), ArchiveFailure);
            EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
            EXPECT_THAT(info.StartingWith("PCK transaction paused"), testing::IsEmpty());
        }
        // Checked after both outcomes: the writing went to the stage, so the live file has to read
        // exactly as before.
        EXPECT_EQ(ArchiveContents(live.pck), before);
    }
}

// Uses one service for both calls. The first is stopped and leaves its journal, and the second has
// to clear that up before doing its own work.
TEST(PckSafeDelta, TheNextDeltaSettlesAStoppedOneAndCompletes) {
    Live live;
    std::stop_source stop;
    RepairedFileInfo stopping = InnerFile("c.txt", ToBytes("c"), [&stop] { stop.request_stop(); });
    stopping.Size = 0x7FFFFF00;
    EXPECT_THROW(live.service.ApplyPartialDeltaSafely(live.pck, {stopping}, {}, {}, stop.get_token()),
                 CancelledError);

    const auto added = ToBytes("added");
    // The size is not overridden this time, so the small upsert fits. It reuses the name c.txt
    // with different content, so finding "added" below proves that nothing of the stopped delta
    // was carried over.
    live.service.ApplyPartialDeltaSafely(live.pck, {InnerFile("c.txt", added)}, {"models/a.ski"}, {}, {});

    EXPECT_THAT(ArchiveContents(live.pck), ElementsAre(Pair("c.txt", added), Pair("models\\b.ski", live.b)));
    // The journal and any stage of the stopped delta are gone as well, not just those of the
    // second one.
    EXPECT_THAT(Testing::FileNames(live.folder.Path()), ElementsAre("models.pck"));
}

// The content key is a secret: a delta of an encrypted archive, appended in place or written
// through the stage, leaves no copy of it in memory given back. A child program watches every
// freed block for it.
TEST(PckSafeDelta, NoCopyOfTheContentKeyOutlivesADelta) {
    TempDirectory folder;
    const Testing::ChildResult result =
        Testing::RunChild(Testing::HelperProgram("KeyTraceChild"), {folder.Path().string(), "delta"});
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    // The text has to match in full, so a child that reported only one of the two results would
    // fail as well.
    EXPECT_EQ(result.Output, "unwiped 0\nunwiped 0\n");
}

}  // namespace
}  // namespace QuendaLauncher
