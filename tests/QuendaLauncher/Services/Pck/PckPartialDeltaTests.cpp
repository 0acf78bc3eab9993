/*
 * Checks how a partial delta, a list of upserted files plus a list of paths to remove, changes an
 * existing archive. The archive tests write a small archive into a temporary folder, apply the
 * delta through the service's Delta() object, and read the result back to compare entries or raw
 * bytes. They cover path matching across case and separators, a separate output path, failure and
 * cancellation, and duplicated entries. The last test leaves the disk out and asks the upsert
 * lookup directly for content by path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>
#include <vector>

#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/PckFixtures.h"
#include "tests/fixtures/PckServiceFixtures.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using Testing::ArchiveContents;
using testing::ElementsAre;
using Testing::InnerFile;
using Testing::LogRecorder;
using testing::Pair;
using Testing::TempDirectory;

// Members are initialised in the order declared, so folder has to come before pck, and a, b and c
// are ready when the constructor body writes them.
struct Archive {
    TempDirectory folder;
    fs::path pck = folder / "models.pck";
    Pck::Bytes a = PckFixtures::ToBytes("vertex bone vertex bone vertex bone");
    Pck::Bytes b = PckFixtures::Noise(700, 3);
    Pck::Bytes c = PckFixtures::ToBytes("texture");
    PckPatchService service{std::make_shared<Pck::PckArchiveService>(), IClock::System()};

    Archive() {
        Pck::PckWriter::RewriteNewArchive(
            pck, {{"models\\a.ski", a}, {"models\\b.ski", b}, {"Textures\\C.dds", c}});
    }
};

TEST(PckPartialDelta, UpsertsAndRemovalsMeetEntriesWhateverTheirSpelling) {
    Archive archive;
    const auto replaced = PckFixtures::ToBytes("new texture");
    const auto first = PckFixtures::ToBytes("first");
    const auto later = PckFixtures::ToBytes("later");
    LogRecorder info(LogLevel::Info);
    std::vector<Pck::PckSaveProgress> reports;

    // The three upserts reduce to two files, because New/Thing.TXT and new\thing.txt give one key,
    // and the three removals to one entry, models\b.ski, named twice beside an absent path. The
    // log lines checked below still count 3 and 3, as passed in.
    archive.service.Delta().ApplyPartialDelta(
        archive.pck,
        {InnerFile("/textures/C.DDS", replaced), InnerFile("New/Thing.TXT", first),
         InnerFile("new\\thing.txt", later)},
        {"MODELS/B.ski", "models\\absent.ski", "models\\b.ski"},
        [&](const Pck::PckSaveProgress& report) { reports.push_back(report); }, {});

    // The existing entry keeps its spelling; a new file is stored under the lower-cased key with
    // the content of the later upsert of that key; an absent or repeated removal is skipped.
    EXPECT_THAT(ArchiveContents(archive.pck),
                ElementsAre(Pair("Textures\\C.dds", replaced), Pair("models\\a.ski", archive.a),
                            Pair("new\\thing.txt", later)));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Phase, "Done");
    EXPECT_EQ(reports.back().Percent, 100);
    const std::string path = archive.pck.string();
    EXPECT_THAT(info.Lines(),
                ElementsAre("ApplyPartialDelta: " + path + ", 3 upserts, 3 removals",
                            "PCK save path: .new stream rewrite for " + path + " (3 upserts, 3 removals)",
                            "ApplyPartialDelta complete: " + path));
}

TEST(PckPartialDelta, ARewriteIntoAnOutputPathLeavesTheSourceAsItWas) {
    Archive archive;
    const auto before = PckFixtures::ReadFile(archive.pck);
    const fs::path staged = archive.pck.string() + ".new";
    const auto added = PckFixtures::ToBytes("added");
    LogRecorder info(LogLevel::Info);

    archive.service.Delta().ApplyPartialDeltaCore(archive.pck, {InnerFile("extra.txt", added)},
                                                  {"models/a.ski"}, staged, {}, {});

    EXPECT_EQ(PckFixtures::ReadFile(archive.pck), before);
    // Names are expected in byte order, capitals ahead of small letters, so Textures leads
    // although it was written third.
    EXPECT_THAT(ArchiveContents(staged),
                ElementsAre(Pair("Textures\\C.dds", archive.c), Pair("extra.txt", added),
                            Pair("models\\b.ski", archive.b)));
    EXPECT_EQ(info.Lines().front(), "ApplyPartialDelta: " + archive.pck.string() +
                                        ", 1 upserts, 1 removals -> .new " + staged.string());
}

TEST(PckPartialDelta, AFailedSaveLeavesTheArchiveAsItWas) {
    std::stop_source stop;
    RepairedFileInfo noContent{"models/a.ski", nullptr, 5};
    // The callback requests the stop from inside the save, once this upsert's content is loaded,
    // so the token is still unstopped when the call begins.
    RepairedFileInfo stopsWhileLoading =
        InnerFile("models/a.ski", PckFixtures::ToBytes("abc"), [&stop] { stop.request_stop(); });
    struct Case {
        const char* name;
        RepairedFileInfo upsert;
        bool cancelled;
    };
    // The stopped case has to come last: both cases share one stop_source, and a requested stop
    // cannot be withdrawn, so a case run after it would start with a cancelled token.
    for (const Case& item :
         {Case{"no content", noContent, false}, Case{"stopped", stopsWhileLoading, true}}) {
        SCOPED_TRACE(item.name);
        Archive archive;
        const auto before = PckFixtures::ReadFile(archive.pck);
        const auto apply = [&] {
            archive.service.Delta().ApplyPartialDelta(archive.pck, {item.upsert}, {"models/b.ski"}, {},
                                                      stop.get_token());
        };
        if (item.cancelled) {
            EXPECT_THROW(apply(), CancelledError);
        } else {
            EXPECT_THROW(apply(), ArchiveFailure);
        }
        EXPECT_EQ(PckFixtures::ReadFile(archive.pck), before);
        // The exact listing also shows that no .new file or other by-product of the broken-off
        // save stays beside the archive.
        EXPECT_THAT(Testing::FileNames(archive.folder.Path()), ElementsAre("models.pck"));
    }
}

TEST(PckPartialDelta, ARemovalDeletesEveryEntryOfItsPath) {
    // An archive may hold two entries of one path; the later is the one readers see.
    Archive archive;
    const auto bone = PckFixtures::ToBytes("bone");
    PckFixtures::FixtureArchive twice;
    twice.Entries = {{"models\\a.ski", PckFixtures::ToBytes("old")},
                     {"models\\b.ski", bone},
                     {"Models\\A.ski", PckFixtures::ToBytes("older")}};
    // This replaces the file written by the fixture's constructor, so archive.a and archive.b no
    // longer describe what is on disk.
    PckFixtures::WriteArchive(archive.pck, twice);

    // Both removals name one path in different spellings. Dropping just the later entry would
    // bring the earlier one, with the content "old", into view.
    archive.service.Delta().ApplyPartialDelta(archive.pck, {}, {"models/a.ski", "MODELS\\A.SKI"}, {}, {});

    EXPECT_THAT(ArchiveContents(archive.pck), ElementsAre(Pair("models\\b.ski", bone)));
}

TEST(PckPartialDelta, TheProviderFindsAnUpsertByKeyOrByATailOfIt) {
    // The first and third upserts share the key a\b\c.dds, so it is listed once and yields the
    // third one's content.
    const PartialDeltaUpserts upserts({InnerFile("A/B/c.dds", PckFixtures::ToBytes("1")),
                                       InnerFile("x.txt", PckFixtures::ToBytes("2")),
                                       InnerFile("a\\b\\C.DDS", PckFixtures::ToBytes("3"))});
    EXPECT_THAT(upserts.Keys(), ElementsAre("a\\b\\c.dds", "x.txt"));
    // A path matches when it equals a key after normalising, when it is a tail of the key
    // (b\c.dds), or when the key is a tail of it (root\a\b\c.dds). xb\c.dds shares the ending
    // b\c.dds, yet neither full path ends with the other, so it yields nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a\\b\\c.dds", "3"},        {"/A/B/C.dds", "3"}, {"b\\c.dds", "3"},      {"root\\a\\b\\c.dds", "3"},
        {"xb\\c.dds", std::nullopt}, {"X.TXT", "2"},      {"y.txt", std::nullopt}};
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        const auto content = upserts.DataProvider()(path, {});
        EXPECT_EQ(content, expected ? std::optional(PckFixtures::ToBytes(*expected)) : std::nullopt);
    }
}

}  // namespace
}  // namespace QuendaLauncher
