// The append save in its three layouts: what it writes where, when it declines, and how it
// puts the files back when something fails after writing began.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "PckSaveTestSupport.h"
#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;
using namespace PckSaveTests;

namespace {

// Where the main file of a split archive ends. A package offset of kLimit + n means byte n of the
// .pkx.
constexpr std::uint64_t kLimit = 0x7FFFFF00;

// One entry that compresses well, one that does not compress, and a short one. The tests rely on
// there being three, with "c" at index 2.
const Contents kOriginal = {{"a", Bytes(4000, 'a')}, {"b", Noise(300, 2)}, {"c", ToBytes("old c")}};

// The parts of a file an append can touch: its first and last MiB, and its length (split main
// files are 2 GiB, mostly a hole, and are not read whole).
Bytes Snapshot(const std::filesystem::path& path) {
    const Bytes all = [&] {
        std::ifstream in(path, std::ios::binary);
        const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
        constexpr std::uint64_t kPiece = 1 << 20;
        Bytes bytes;
        const auto take = [&](std::uint64_t at, std::uint64_t count) {
            Bytes piece(count);
            in.seekg(static_cast<std::streamoff>(at));
            in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(count));
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        };
        take(0, std::min(size, kPiece));
        if (size > kPiece) {
            // Starts no earlier than the end of the first piece: a file of 1.5 MiB gives its first
            // MiB and then the remaining half, a 2 GiB one its first and last MiB.
            take(size - std::min(size - kPiece, kPiece), std::min(size - kPiece, kPiece));
        }
        // The length makes a file that grew or shrank differ even if the sampled pieces match.
        // Four bytes are enough for a main file, which ends at kLimit at most.
        bytes.push_back(static_cast<std::uint8_t>(size));
        bytes.push_back(static_cast<std::uint8_t>(size >> 8));
        bytes.push_back(static_cast<std::uint8_t>(size >> 16));
        bytes.push_back(static_cast<std::uint8_t>(size >> 24));
        return bytes;
    }();
    return all;
}

}  // namespace

// Deletes "a", replaces "c" and adds a new path in one append, then appends once more with no
// change at all. "b" is the entry that must not move.
TEST(PckAppendSave, SingleFileKeepsUnchangedEntriesInPlace) {
    TempFolder folder;
    const auto pck = folder / "s.pck";
    WriteArchive(pck, FixtureOf(kOriginal));
    const auto oldLength = std::filesystem::file_size(pck);
    const Bytes oldBytes = ReadFile(pck);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    // Copied before the save, which brings the archive's entries up to date.
    const auto oldB = *archive.FindEntry("b");
    service.DeleteFile(archive, "a", {});
    const Contents changed = {{"c", Noise(700, 3)}, {"d\\new", Bytes(2000, 'd')}};
    std::vector<std::string> phases;
    // The new entry is "d\\new" in the provider, "d/new" in this list and "D\\NEW" in the read
    // below: slash direction and letter case must not matter.
    const PckAppendResult result = service.TryAppendStreamSaveArchive(
        archive, {"c", "d/new"}, ProviderOf(changed), std::nullopt,
        [&](const PckSaveProgress& p) { phases.push_back(p.Phase + " " + std::to_string(p.Percent)); }, {});
    ASSERT_TRUE(result.Appended) << result.DeclineReason;
    EXPECT_EQ(result.DeclineReason, "");
    EXPECT_EQ(ReadAll(pck),
              (Contents{{"b", Noise(300, 2)}, {"c", Noise(700, 3)}, {"d\\new", Bytes(2000, 'd')}}));
    const auto info = PckArchiveReader::Open(pck);
    // With "a" deleted, "b" is now the first entry and "c" the second.
    EXPECT_EQ(info.Entries[0].Offset, oldB.Offset);  // b stays where it was
    EXPECT_EQ(info.Entries[1].Offset, oldLength);    // new data after the old end
    EXPECT_EQ(info.PackageLength, std::filesystem::file_size(pck));
    // Everything before the old end is untouched but the head.
    const Bytes newBytes = ReadFile(pck);
    // The first 12 bytes are the head, whose size field has to change. The old index and trailer
    // are compared too: they stay in the file as unused bytes, and the new data starts behind
    // them.
    EXPECT_TRUE(std::equal(oldBytes.begin() + 12, oldBytes.end(), newBytes.begin() + 12));
    // Compares the whole list, so a report that is added, dropped or moved fails here.
    EXPECT_EQ(phases, (std::vector<std::string>{"Writing 5", "Writing 40", "Writing 75", "Validating 90",
                                                "Done 100"}));
    // The archive object itself must show the saved state, so that it can be read and saved again
    // without being reopened.
    EXPECT_EQ(archive.Entries.size(), 3u);
    EXPECT_EQ(service.ReadFile(archive, "D\\NEW", {}), Bytes(2000, 'd'));

    // Nothing modified: a new index and trailer only.
    const auto before = std::filesystem::file_size(pck);
    // Names the archive's own path as the output, which must be accepted just as no path is.
    ASSERT_TRUE(service.TryAppendStreamSaveArchive(archive, {}, {}, pck, {}, {}));
    // Entries and offsets are the same as after the first append, so the new index is as long as
    // the last one; the trailer adds 280 bytes.
    EXPECT_EQ(std::filesystem::file_size(pck), before + (info.IndexEnd - info.EntryTableOffset) + 280);
    EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
}

// Runs the same append with the index in either file. New data goes to the end of the .pkx both
// times; what differs is whether the index is overwritten in place or written anew behind that
// data.
TEST(PckAppendSave, SplitLayoutsGrowThePkx) {
    for (const bool indexInPkx : {false, true}) {
        SCOPED_TRACE(indexInPkx ? "index in pkx" : "index in main");
        TempFolder folder;
        const auto pck = folder / "p.pck";
        const auto pkx = folder / "p.pkx";
        FixtureArchive fixture = FixtureOf(kOriginal);
        // The 300 bytes of noise in "b" cannot fit below offset 100, so there is a .pkx in both
        // layouts.
        fixture.SplitAt = 100;
        fixture.IndexInPkx = indexInPkx;
        WriteArchive(pck, fixture);
        const auto pkxLength = std::filesystem::file_size(pkx);
        PckArchiveService service;
        PckMutableArchive archive = service.OpenArchive(pck, {});
        const auto oldTable = archive.Info.EntryTableOffset;
        const Contents changed = {{"c", Noise(600, 4)}, {"e", ToBytes("e")}};
        // What the append keeps to undo itself: the head and, with the index in the main file,
        // the index region and trailer it overwrites; never the 2 GiB around them.
        std::uintmax_t undoSize = 0;
        // Measured in the middle of the save, because the undo file is gone again after a success.
        PckSaveSteps::SetObserver([&](std::string_view step) {
            if (step == "append-data-written") {
                undoSize = std::filesystem::file_size(PckSaveRecovery::AppendUndoPath(pck));
            }
        });
        ASSERT_TRUE(service.TryAppendStreamSaveArchive(archive, KeysOf(changed), ProviderOf(changed),
                                                       std::nullopt, {}, {}));
        Contents expected = kOriginal;
        expected["c"] = Noise(600, 4);
        expected["e"] = ToBytes("e");
        // The observer refers to locals of this loop pass, so it has to be cleared before they go
        // out of scope.
        PckSaveSteps::SetObserver({});
        EXPECT_EQ(ReadAll(pck), expected);
        // Above zero also proves that the step was reached and the undo file was there.
        EXPECT_GT(undoSize, 0u);
        EXPECT_LT(undoSize, 2048u);
        // The main file must stay exactly at the limit, or the offsets into the .pkx would no
        // longer fit.
        EXPECT_EQ(std::filesystem::file_size(pck), kLimit);
        const auto info = PckArchiveReader::Open(pck);
        EXPECT_EQ(info.Entries[2].Offset, kLimit + pkxLength);  // "c" after the old end of the .pkx
        if (indexInPkx) {
            // The 600 bytes of noise and the single byte of "e" do not shrink under zlib and are
            // stored as they are, so the index starts 601 bytes after the old end of the .pkx.
            EXPECT_EQ(info.EntryTableOffset, kLimit + pkxLength + 600 + 1);
            EXPECT_EQ(info.PackageLength, kLimit + std::filesystem::file_size(pkx));
        } else {
            // The index is rewritten where it was, so the .pkx grows by the 601 bytes of data
            // alone.
            EXPECT_EQ(info.EntryTableOffset, oldTable);
            EXPECT_EQ(std::filesystem::file_size(pkx), pkxLength + 600 + 1);
        }
        EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
    }
}

// Goes through the reasons to decline one by one on the same archive. Each must leave the file as
// it was, so that the caller can still fall back to a full rewrite.
TEST(PckAppendSave, DeclinesWithoutWriting) {
    TempFolder folder;
    const auto pck = folder / "d.pck";
    WriteArchive(pck, FixtureOf(kOriginal));
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    // Counts the calls for content, to show how far an append got before it declined.
    int asked = 0;
    const PckContentProvider provider = [&](const std::string&, std::stop_token) -> std::optional<Bytes> {
        ++asked;
        return Noise(2000, 9);
    };
    const Bytes before = ReadFile(pck);

    const auto declined = [](const PckAppendResult& result) {
        EXPECT_FALSE(result.Appended);
        return result.DeclineReason;
    };
    EXPECT_EQ(
        declined(service.TryAppendStreamSaveArchive(archive, {"c"}, provider, folder / "other.pck", {}, {})),
        "output path differs from archive path (" + (folder / "other.pck").string() + " vs " + pck.string() +
            ")");

    // Set by hand on a plain archive, which is enough to reach the check for a key. The count of 0
    // below shows that both declines so far came before any content was asked for.
    archive.IsAesEncrypted = true;
    EXPECT_EQ(declined(service.TryAppendStreamSaveArchive(archive, {"c"}, provider, std::nullopt, {}, {})),
              "archive is AES encrypted and no key is loaded");
    EXPECT_EQ(asked, 0);
    archive.IsAesEncrypted = false;

    // New content past the memory an append may hold: the caller rewrites instead.
    PckArchiveService small({}, {}, 3000);
    EXPECT_EQ(
        declined(small.TryAppendStreamSaveArchive(archive, {"c", "x", "y"}, provider, std::nullopt, {}, {})),
        "new content needs more memory than an append may hold (3000 bytes)");
    EXPECT_EQ(asked, 2);  // stopped at the content that passed the bound
    EXPECT_EQ(ReadFile(pck), before);

    // A single-part archive near the limit: the new index and trailer do not fit before it.
    ::truncate(pck.c_str(), static_cast<off_t>(kLimit - 300));
    const std::string nearLimit = declined(service.TryAppendStreamSaveArchive(
        archive, {"n"}, ProviderOf({{"n", Noise(100, 1)}}), std::nullopt, {}, {}));
    // The length in the message depends on how well the index compresses, so just the text around
    // it is compared. 2147483392 is kLimit.
    EXPECT_TRUE(nearLimit.starts_with("final length ")) << nearLimit;
    EXPECT_TRUE(nearLimit.ends_with(" would cross the split boundary 2147483392")) << nearLimit;
    EXPECT_EQ(std::filesystem::file_size(pck), kLimit - 300);
    EXPECT_EQ(ReadAll(pck), kOriginal);
}

// A failure once writing has begun (here thrown at each step) puts every byte back.
TEST(PckAppendSave, RollsBackEveryLayoutOnFailure) {
    struct Layout {
        const char* Name;
        std::optional<std::uint32_t> SplitAt;
        bool IndexInPkx;
    };
    for (const Layout& layout : {Layout{"single", std::nullopt, false}, Layout{"index in main", 100, false},
                                 Layout{"index in pkx", 100, true}}) {
        // These must be the names that the save reports: a step that is not reached is passed over
        // below, not counted as a failure.
        for (const std::string step : {"append-undo-saved", "append-data-written", "append-head-written",
                                       "append-index-written", "append-validated"}) {
            SCOPED_TRACE(std::string(layout.Name) + " / " + step);
            TempFolder folder;
            const auto pck = folder / "r.pck";
            const auto pkx = folder / "r.pkx";
            FixtureArchive fixture = FixtureOf(kOriginal);
            fixture.SplitAt = layout.SplitAt;
            fixture.IndexInPkx = layout.IndexInPkx;
            WriteArchive(pck, fixture);
            // The main file may be 2 GiB long and is sampled; the .pkx is small and is compared
            // whole.
            const Bytes pckBefore = Snapshot(pck);
            const bool split = std::filesystem::exists(pkx);
            const Bytes pkxBefore = split ? ReadFile(pkx) : Bytes{};
            PckArchiveService service;
            PckMutableArchive archive = service.OpenArchive(pck, {});
            bool reached = false;
            PckSaveSteps::SetObserver([&](std::string_view at) {
                if (at == step) {
                    // Set before the throw, so that a step this layout does not have can be told
                    // from a failure that was swallowed.
                    reached = true;
                    throw PckError(PckErrorKind::Io, "disk gone");
                }
            });
            PckAppendResult appended;
            // Called on the spot to turn the outcome into text: the message of a PckError, or an
            // empty string when the append returned.
            const auto error = [&] {
                try {
                    appended = service.TryAppendStreamSaveArchive(
                        archive, {"c", "z"}, ProviderOf({{"c", Noise(500, 1)}, {"z", ToBytes("z")}}),
                        std::nullopt, {}, {});
                } catch (const PckError& e) {
                    return std::string(e.what());
                }
                return std::string();
            }();
            // Cleared before anything else runs, since it holds references to this pass's locals
            // and would throw again.
            PckSaveSteps::SetObserver({});
            if (!reached) {
                EXPECT_TRUE(appended);  // that step is not one of this layout's
                continue;
            }
            // The caller must see the first failure, not something that came up while the files
            // were put back.
            EXPECT_EQ(error, "disk gone");
            EXPECT_EQ(Snapshot(pck), pckBefore);
            if (split) {
                EXPECT_EQ(ReadFile(pkx), pkxBefore);
            }
            EXPECT_EQ(archive.Entries.size(), 3u);  // still the archive as opened
            EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
        }
    }
}

TEST(PckAppendSave, EncryptedAppendEncryptsNewEntriesAndKeepsOldRecords) {
    TempFolder folder;
    const auto pck = folder / "e.pck";
    const Bytes key(32, 4);
    FixtureArchive fixture;
    fixture.Flags = 0x40000000;
    // Not used for any data here, as the entry does not ask for encryption; its AES record is all
    // zeros. The append works with the separate 32-byte key set on the archive below.
    fixture.AesKey = Bytes(16, 1);
    fixture.Entries.push_back({"plain", ToBytes("plain")});
    WriteArchive(pck, fixture);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    // Without a key the append would be declined, as DeclinesWithoutWriting shows.
    archive.ContentKey = key;
    ASSERT_TRUE(service.TryAppendStreamSaveArchive(
        archive, {"secret"}, ProviderOf({{"secret", Bytes(900, 's')}}), std::nullopt, {}, {}));
    EXPECT_EQ(ReadAll(pck, key), (Contents{{"plain", ToBytes("plain")}, {"secret", Bytes(900, 's')}}));
    const auto info = PckArchiveReader::Open(pck);
    // The old entry keeps its zero record and stays plain, although a key is now loaded; the new
    // one is marked as encrypted.
    EXPECT_EQ((*info.AesRecords)[0].Encrypted, 0);
    EXPECT_EQ((*info.AesRecords)[1].Encrypted, 1);
}

// Lets the append pass its validation and then makes the removal of the undo record fail, the last
// point at which the save can still go wrong.
TEST(PckAppendSave, AnUndoRecordThatCannotBeRemovedUndoesTheAppend) {
    // The record outliving a reported success would undo the append at the next open.
    TempFolder folder;
    const auto pck = folder / "u.pck";
    WriteArchive(pck, FixtureOf(kOriginal));
    const Bytes before = ReadFile(pck);
    const auto undoPath = PckSaveRecovery::AppendUndoPath(pck);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    PckSaveSteps::SetObserver([&](std::string_view at) {
        if (at == "append-validated") {  // something that cannot simply be removed takes its name
            std::filesystem::remove(undoPath);
            std::filesystem::create_directory(undoPath);
            // A file inside keeps the directory from being empty; an empty one could be deleted by
            // a plain remove.
            std::ofstream(undoPath / "held") << "x";
        }
    });
    EXPECT_THROW(service.TryAppendStreamSaveArchive(archive, {"z"}, ProviderOf({{"z", ToBytes("z")}}),
                                                    std::nullopt, {}, {}),
                 PckError);
    PckSaveSteps::SetObserver({});
    // The record's file was deleted above, so the old bytes cannot have come from reading it back
    // by its path.
    EXPECT_EQ(ReadFile(pck), before);
    // Removed by the test, so that the open below finds nothing under the record's name.
    std::filesystem::remove_all(undoPath);
    EXPECT_EQ(service.OpenArchive(pck, {}).Entries.size(), 3u);
}

TEST(PckAppendSave, NewPathsAreFoundInTheFormTheIndexKeeps) {
    // The index keeps at most 259 bytes of a path, in GBK: the check after writing looks a new
    // path up as it was stored, as the full save does.
    struct Case {
        const char* Name;
        std::string Path;
        std::string Stored;
    };
    // 300 bytes are cut to 259. The four UTF-8 bytes in the second path are one character that GBK
    // lacks, and it becomes a single question mark.
    for (const Case& c : {Case{"longer than the index keeps", std::string(300, 'x'), std::string(259, 'x')},
                          Case{"outside GBK", "icon\xF0\x9F\x98\x80.dds", "icon?.dds"}}) {
        SCOPED_TRACE(c.Name);
        TempFolder folder;
        const auto pck = folder / "l.pck";
        WriteArchive(pck, FixtureOf(kOriginal));
        PckArchiveService service;
        PckMutableArchive archive = service.OpenArchive(pck, {});
        // List and provider use the full path. Success here means that the check after writing
        // found the entry under its stored form; a search for c.Path as given would miss it.
        ASSERT_TRUE(service.TryAppendStreamSaveArchive(
            archive, {c.Path}, ProviderOf({{c.Path, ToBytes("new")}}), std::nullopt, {}, {}));
        Contents expected = kOriginal;
        expected[c.Stored] = ToBytes("new");
        EXPECT_EQ(ReadAll(pck), expected);
    }
}
