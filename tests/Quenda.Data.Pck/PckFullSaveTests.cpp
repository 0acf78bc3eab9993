// The full save: a whole new archive in temporary files, checked entry by entry, swapped into
// place; splitting into a .pkx, and the room its index needs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <thread>

#include "PckSaveTestSupport.h"
#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckArchiveSaveEngine.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "Quenda.Data.Pck/PckSaveRecovery.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;
using namespace PckSaveTests;

namespace {
constexpr std::uint32_t kLimit = 0x7FFFFF00;
}

TEST(PckFullSave, RewritesChangedArchiveSortedAndReseedsIt) {
    TempFolder folder;
    const auto pck = folder / "m.pck";
    WriteArchive(pck, FixtureOf({{"b", Bytes(3000, 'b')}, {"D", Noise(500, 2)}, {"c", ToBytes("old c")}}));
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    service.DeleteFile(archive, "b", {});
    const Contents changed = {{"c", ToBytes("new c")}, {"A\\new", Bytes(9000, 'n')}};
    std::vector<PckSaveProgress> reports;
    service.StreamSaveArchive(archive, {"c", "/A/new", "C"}, ProviderOf(changed), std::nullopt,
                              [&](const PckSaveProgress& p) { reports.push_back(p); }, {});

    const Contents expected = {{"A\\new", Bytes(9000, 'n')}, {"D", Noise(500, 2)}, {"c", ToBytes("new c")}};
    EXPECT_EQ(ReadAll(pck), expected);
    const auto info = PckArchiveReader::Open(pck);
    ASSERT_EQ(info.Entries.size(), 3u);
    EXPECT_EQ(info.Entries[0].Path, "A\\new");  // sorted without regard to case
    EXPECT_EQ(info.Entries[1].Path, "c");
    EXPECT_EQ(info.Entries[2].Path, "D");
    EXPECT_EQ(info.Entries[1].Offset, 12 + info.Entries[0].CompressedSize);  // data in table order
    EXPECT_TRUE(Leftovers(folder.Path()).empty());

    std::vector<std::string> phases;
    for (const auto& r : reports) {
        phases.push_back(r.Phase + " " + r.CurrentFile + " " + std::to_string(r.Processed) + "/" +
                         std::to_string(r.Total) + " " + std::to_string(r.Percent));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"Preparing  0/3 0", "Writing A\\new 1/3 35",
                                                "Writing c 2/3 60", "Writing D 3/3 85", "Validating  3/3 90",
                                                "Reopening  3/3 95", "Done  3/3 100"}));

    // The archive object describes the new file and saves again without reopening.
    ASSERT_EQ(archive.Entries.size(), 3u);
    EXPECT_EQ(archive.Entries[0].Path, "A\\new");
    EXPECT_EQ(service.ReadFile(archive, "a/NEW", {}), Bytes(9000, 'n'));
    service.DeleteFile(archive, "c", {});
    service.StreamSaveArchive(archive, {}, {}, std::nullopt, {}, {});
    EXPECT_EQ(ReadAll(pck).size(), 2u);
}

TEST(PckFullSave, FailuresLeaveLiveFilesAndArchiveAlone) {
    TempFolder folder;
    const auto pck = folder / "f.pck";
    const Contents original = {{"a", ToBytes("aaaa")}, {"b", ToBytes("bbbb")}};
    WriteArchive(pck, FixtureOf(original));
    const Bytes before = ReadFile(pck);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});

    const auto missing = CaptureError([&] {
        service.StreamSaveArchive(archive, {"b", "z"}, ProviderOf({{"b", ToBytes("B")}}), std::nullopt, {},
                                  {});
    });
    EXPECT_STREQ(missing.what(), "Missing modified data for 'z'.");

    // Cancelled while the first entry is written: the next one stops the save.
    std::stop_source stop;
    const PckContentProvider stopping = [&](const std::string&, std::stop_token) -> std::optional<Bytes> {
        stop.request_stop();
        return ToBytes("A");
    };
    EXPECT_EQ(CaptureError([&] {
                  service.StreamSaveArchive(archive, {"a"}, stopping, std::nullopt, {}, stop.get_token());
              }).Kind(),
              PckErrorKind::Cancelled);

    // A source entry that is gone from the file's index cannot be copied.
    archive.Entries[0].Index = 7;
    const auto lost = CaptureError([&] { service.StreamSaveArchive(archive, {}, {}, std::nullopt, {}, {}); });
    EXPECT_STREQ(lost.what(), "Source entry not found for 'a' (OriginalIndex=7).");

    // Content that changed on its way to the disk fails the save although every entry is there.
    archive = service.OpenArchive(pck, {});
    PckSaveSteps::SetObserver([&](std::string_view step) {
        if (step != "full-temporaries-written") {
            return;
        }
        for (const auto& item : std::filesystem::directory_iterator(folder.Path())) {
            if (item.path().filename().string().ends_with(".tmp.pck")) {
                Bytes bytes = ReadFile(item.path());
                bytes[12 + 4] ^= 0xFF;  // "a", unchanged, then "b", modified: its stored bytes
                WriteFile(item.path(), bytes);
            }
        }
    });
    const auto damaged = CaptureError([&] {
        service.StreamSaveArchive(archive, {"b"}, ProviderOf({{"b", Noise(50, 8)}}), std::nullopt, {}, {});
    });
    PckSaveSteps::SetObserver({});
    const std::string message = damaged.what();
    EXPECT_TRUE(message.starts_with("Validation failed for '")) << message;
    EXPECT_TRUE(message.ends_with(".tmp.pck': extracted data mismatch for 'b'.")) << message;

    EXPECT_EQ(ReadFile(pck), before);
    EXPECT_EQ(archive.Entries.size(), 2u);
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

TEST(PckFullSave, SavesToAnotherPathAndSplitsIntoPkx) {
    TempFolder folder;
    const auto source = folder / "src.pck";
    const Contents original = {{"one", Noise(1000, 1)}, {"two", Noise(988, 2)}, {"three", Noise(700, 3)}};
    WriteArchive(source, FixtureOf(original));
    const Bytes sourceBytes = ReadFile(source);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(source, {});

    // The switch point falls inside "three" (sorted: one, three, two): it and "two" go to the .pkx.
    const auto target = folder / "out.pck";
    PckTempWriterOptions options;
    options.SwitchPoint = 12 + 1000 + 500;
    PckArchiveSaveEngine::StreamSave(archive, {}, {}, target, {}, {}, options);
    EXPECT_EQ(ReadFile(source), sourceBytes);
    EXPECT_EQ(archive.Path, target);
    EXPECT_EQ(std::filesystem::file_size(target), kLimit);
    EXPECT_EQ(std::filesystem::file_size(folder / "out.pkx"), 700u + 988u);
    EXPECT_EQ(ReadAll(target), original);
    EXPECT_EQ(archive.Entries[1].Offset, kLimit);

    // Saved again without a split, the stale overflow part goes.
    PckArchiveSaveEngine::Save(archive, std::nullopt, {}, {});
    EXPECT_FALSE(std::filesystem::exists(folder / "out.pkx"));
    EXPECT_EQ(ReadAll(target), original);
    EXPECT_TRUE(Leftovers(folder.Path()).empty());
}

TEST(PckFullSave, EncryptedSaveKeepsCopiedRecordsAndEncryptsNewContent) {
    TempFolder folder;
    const auto pck = folder / "e.pck";
    const Bytes key(16, 3);
    FixtureArchive fixture;
    fixture.Flags = 0x40000000;
    fixture.AesKey = key;
    fixture.Entries.push_back({"kept", Bytes(2000, 'k')});
    fixture.Entries.back().Encrypt = true;
    fixture.Entries.push_back({"plain", ToBytes("plain")});
    WriteArchive(pck, fixture);
    PckArchiveService service([&](const std::filesystem::path&) { return std::optional<Bytes>(key); });
    PckMutableArchive archive = service.OpenArchive(pck, {});
    const Contents added = {{"new", Bytes(3000, 'n')}};
    service.StreamSaveArchive(archive, KeysOf(added), ProviderOf(added), std::nullopt, {}, {});
    const Contents expected = {
        {"kept", Bytes(2000, 'k')}, {"new", Bytes(3000, 'n')}, {"plain", ToBytes("plain")}};
    EXPECT_EQ(ReadAll(pck, key), expected);
    const auto info = PckArchiveReader::Open(pck);
    EXPECT_EQ((*info.AesRecords)[0].Encrypted, 1);  // kept
    EXPECT_EQ((*info.AesRecords)[1].Encrypted, 1);  // new
    EXPECT_EQ((*info.AesRecords)[2].Encrypted, 0);  // plain stays unencrypted
    EXPECT_EQ(archive.ContentKey, key);

    archive.ContentKey.reset();
    const auto error = CaptureError(
        [&] { service.StreamSaveArchive(archive, KeysOf(added), ProviderOf(added), std::nullopt, {}, {}); });
    EXPECT_STREQ(error.what(), "AES key is required for encrypted archive save.");
}

// The content of a save may come from the archive itself, opened again while the save runs (the
// launcher reuses inner files found on the disk), and anything may open the archive while its
// files are swapped: such openings leave the running save's files alone.
TEST(PckFullSave, OpeningTheArchiveWhileItIsSavedLeavesTheSaveAlone) {
    TempFolder folder;
    const auto pck = folder / "o.pck";
    FixtureArchive fixture = FixtureOf({{"a", Noise(300, 1)}, {"b", Noise(300, 2)}});
    fixture.SplitAt = 100;
    WriteArchive(pck, fixture);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    const PckPendingDataProvider fromItself = [&](const std::string&, std::stop_token) {
        PckMutableArchive again = service.OpenArchive(pck, {});
        return std::optional<PckPendingEntryData>(
            PckPendingEntryData{service.ReadFile(again, "a", {}), true});
    };
    PckSaveSteps::SetObserver([&](std::string_view step) {
        if (step == "swap-pkx-placed") {
            // Between the old files and the new: there is no archive to read.
            EXPECT_THROW(service.OpenArchive(pck, {}), PckError);
        }
    });
    PckTempWriterOptions options;
    options.SwitchPoint = 40;
    PckArchiveSaveEngine::StreamSave(archive, {"b", "c"}, fromItself, std::nullopt, {}, {}, options);
    PckSaveSteps::SetObserver({});

    EXPECT_EQ(ReadAll(pck), (Contents{{"a", Noise(300, 1)}, {"b", Noise(300, 1)}, {"c", Noise(300, 1)}}));
    EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
}

// Index records of long paths that compress badly, with their AES records, need far more than
// the room the usual rule keeps per entry. The save must leave that room (or notice before
// finishing) and write a split archive whose index fits, not one whose index the trailer's copy
// overwrites. The archive's stored data lies in holes of a sparse file.
TEST(PckFullSave, SplitIndexThatOutgrowsTheUsualRoomStillFits) {
    TempFolder folder;
    const auto source = folder / "big.pck";
    constexpr std::uint32_t kBlob = 64u << 20;
    constexpr int kBlobs = 32;
    constexpr int kLong = 60;
    constexpr std::size_t kCount = kBlobs + kLong + 1;
    // The room the usual rule keeps for this many entries; the AES index needs about twice it.
    const std::int64_t switchPoint = kLimit - (164 * static_cast<std::int64_t>(kCount) + 560);
    PckArchiveInfo info;
    info.Path = source;
    info.Version = 0x20002;
    info.IsAesEncrypted = true;
    info.AesRecords.emplace();
    // Blobs fill the main file exactly to the switch point together with the long-path
    // entries (one stored byte each) sorted after them; the last entry then starts the .pkx.
    std::uint32_t offset = 12;
    for (int i = 0; i < kBlobs; ++i) {
        PckFileEntry entry;
        entry.Path = "blob" + std::to_string(100 + i);
        entry.Offset = offset;
        entry.Size = entry.CompressedSize =
            i + 1 < kBlobs ? kBlob : static_cast<std::uint32_t>(switchPoint - offset - kLong);
        entry.Index = i;
        offset += entry.Size;
        info.Entries.push_back(entry);
        info.AesRecords->push_back({});
    }
    PckFileEntry last;
    last.Path = "zz";
    last.Offset = offset;
    last.Size = last.CompressedSize = 100;
    last.Index = kBlobs;
    info.Entries.push_back(last);
    info.AesRecords->push_back({});
    {
        std::FILE* file = std::fopen(source.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(::ftruncate(fileno(file), static_cast<off_t>(offset) + 100), 0);
        std::fclose(file);
    }
    PckMutableArchive archive = PckMutableArchive::FromInfo(info);
    archive.ContentKey = Bytes(16, 5);
    PckPathSet modified;
    for (int i = 0; i < kLong; ++i) {
        // 255 pseudo-random characters: the record compresses poorly.
        std::string path = "p\\";
        for (const auto b : Noise(255, 100 + i)) {
            path += "abcdefghijklmnopqrstuvwxyz0123456789_-ABCDEFGHIJKLMNOPQRSTUVWXYZ"[b % 64];
        }
        modified.Add(path);
    }
    PckTempWriterOptions options;
    options.SwitchPoint = switchPoint;
    const auto target = folder / "out.pck";
    PckArchiveSaveEngine::StreamSave(
        archive, modified,
        [&](const std::string&, std::stop_token) {
            return std::optional<PckPendingEntryData>(PckPendingEntryData{ToBytes("x"), true});
        },
        target, {}, {}, options);

    PckArchiveInfo saved = PckArchiveReader::Open(target);
    ASSERT_EQ(saved.Entries.size(), kCount);
    EXPECT_TRUE(std::filesystem::exists(folder / "out.pkx"));
    EXPECT_LE(saved.IndexEnd + 2 * 280, kLimit);
    saved.ContentKey = Bytes(16, 5);
    for (const auto& entry : saved.Entries) {
        if (entry.Path.starts_with("p\\")) {
            EXPECT_EQ(PckArchiveReader::ReadContent(saved, entry), ToBytes("x")) << entry.Path;
        }
    }
    EXPECT_EQ(Leftovers(folder.Path()), std::vector<std::string>{});
}

namespace {

Bytes ZlibAtLevel(const Bytes& content, int level) {
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    Bytes out(length);
    EXPECT_EQ(compress2(out.data(), &length, content.data(), static_cast<uLong>(content.size()), level),
              Z_OK);
    out.resize(length);
    return out;
}

PckPendingDataProvider StreamProviderOf(std::map<std::string, PckPendingEntryData> entries) {
    return [entries](const std::string& path, std::stop_token) -> std::optional<PckPendingEntryData> {
        const auto found = entries.find(path);
        return found == entries.end() ? std::nullopt : std::optional(found->second);
    };
}

}  // namespace

// A caller that holds the zlib stream of an entry (checked by it) hands it over as it is: the
// save stores the stream itself when a reader takes it for compressed, and otherwise stores the
// content it inflates to by the usual rule.
TEST(PckFullSave, GivenZlibStreamIsStoredAsItIsWhenReadersTakeIt) {
    const Bytes text = ToBytes(std::string(6000, 'x') + "tail of a text-like entry");
    const Bytes noise = Noise(3000, 5);
    struct Case {
        const char* Name;
        Bytes Content;
        int Level;
        bool StoredAsGiven;
    };
    const std::vector<Case> cases = {
        {"default level (78 9C)", text, 6, true},
        {"best level (78 DA)", text, 9, true},
        {"fastest level (78 01)", text, 1, true},
        {"a header readers do not recognise (78 5E)", text, 2, false},
        {"a stream longer than its content", noise, 6, false},
        {"empty content", Bytes(), 6, false},
    };
    for (const bool encrypted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (encrypted ? ", encrypted archive" : ""));
            TempFolder folder;
            const auto pck = folder / "s.pck";
            const Bytes key(16, 7);
            FixtureArchive fixture = FixtureOf({{"kept", ToBytes("kept")}});
            if (encrypted) {
                fixture.Flags = FlagAes;
                fixture.AesKey = key;
            }
            WriteArchive(pck, fixture);
            PckArchiveService service(
                [&](const std::filesystem::path&) { return std::optional<Bytes>(key); });
            PckMutableArchive archive = service.OpenArchive(pck, {});
            const Bytes stream = ZlibAtLevel(c.Content, c.Level);
            service.StreamSaveArchiveEntries(
                archive, {"given"},
                StreamProviderOf({{"given", {stream, true, static_cast<std::uint32_t>(c.Content.size())}}}),
                std::nullopt, {}, {});

            const Contents expected = {{"given", c.Content}, {"kept", ToBytes("kept")}};
            EXPECT_EQ(ReadAll(pck, key), expected);
            PckArchiveInfo info = PckArchiveReader::Open(pck);
            const PckFileEntry& entry = info.Entries[0];
            EXPECT_EQ(entry.Size, c.Content.size());
            const auto own = CompressIfSmaller(c.Content);
            const Bytes expectedStored = c.StoredAsGiven ? stream : own ? *own : c.Content;
            EXPECT_EQ(entry.StoredLength(), expectedStored.size());
            if (!encrypted) {
                EXPECT_EQ(PckArchiveReader::ReadStoredData(pck, info, entry), expectedStored);
            }
        }
    }
}

// A stream is stored as it is only on the caller's word that it was checked; one that does not
// hold exactly its stated content where a save must inflate it (readers would not take it as it
// is) fails the save, a full one or an append, and leaves the archive as it was. A stream readers
// take as it is is stored on that word by both.
TEST(PckFullSave, GivenStreamsThatMustBeInflatedAreCheckedAndStorableOnesTakenOnTheCallersWord) {
    TempFolder folder;
    const auto pck = folder / "s.pck";
    WriteArchive(pck, FixtureOf({{"kept", ToBytes("kept")}}));
    const Bytes before = ReadFile(pck);
    const Bytes content = ToBytes(std::string(4000, 'y'));
    const Bytes unrecognised = ZlibAtLevel(content, 2);
    Bytes trailing = unrecognised;
    trailing.push_back(0);
    const std::vector<std::pair<const char*, PckPendingEntryData>> bad = {
        {"size stated short", {unrecognised, true, 3999}},
        {"size stated long", {unrecognised, true, 4001}},
        {"bytes after the stream's end", {trailing, true, 4000}},
        {"not a stream", {Bytes(10, 0x78), true, 4000}},
    };
    PckArchiveService service;
    for (const auto& [name, data] : bad) {
        SCOPED_TRACE(name);
        for (const bool append : {false, true}) {
            SCOPED_TRACE(append ? "append" : "full save");
            PckMutableArchive archive = service.OpenArchive(pck, {});
            const auto error = CaptureError([&] {
                if (append) {
                    (void)PckArchiveAppendSaveEngine::TrySave(
                        archive, PckPathSet{"b"}, StreamProviderOf({{"b", data}}), std::nullopt, {}, {});
                } else {
                    service.StreamSaveArchiveEntries(archive, {"b"}, StreamProviderOf({{"b", data}}),
                                                     std::nullopt, {}, {});
                }
            });
            EXPECT_EQ(error.Kind(), PckErrorKind::InvalidData);
            EXPECT_EQ(ReadFile(pck), before);
            EXPECT_TRUE(Leftovers(folder.Path()).empty());
        }
    }

    PckMutableArchive archive = service.OpenArchive(pck, {});
    const PckPendingEntryData given{ZlibAtLevel(content, 9), true, 4000};
    ASSERT_TRUE(PckArchiveAppendSaveEngine::TrySave(archive, PckPathSet{"b"},
                                                    StreamProviderOf({{"b", given}}), std::nullopt, {}, {}));
    EXPECT_EQ(ReadAll(pck), (Contents{{"b", content}, {"kept", ToBytes("kept")}}));
    const PckArchiveInfo info = PckArchiveReader::Open(pck);
    EXPECT_EQ(PckArchiveReader::ReadStoredData(pck, info, info.Entries[0]), given.Data);
}

// An append checks what it wrote of a given stream by the stream's own bytes: a stream damaged on
// the disk before that check fails the append, which puts the archive back as it was.
TEST(PckFullSave, AnAppendedStreamDamagedOnTheDiskFailsTheAppendsCheck) {
    TempFolder folder;
    const auto pck = folder / "s.pck";
    WriteArchive(pck, FixtureOf({{"kept", ToBytes("kept")}}));
    const Bytes before = ReadFile(pck);
    const Bytes content = ToBytes(std::string(4000, 'y') + "end");
    const PckPendingEntryData given{ZlibAtLevel(content, 9), true,
                                    static_cast<std::uint32_t>(content.size())};
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    PckSaveSteps::SetObserver([&](std::string_view step) {
        if (step != "append-head-written") {
            return;
        }
        // The new entry's data starts where the archive ended.
        std::fstream file(pck, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(before.size() + given.Data.size() / 2);
        file.seekg(at);
        const char byte = static_cast<char>(file.get() ^ 0x5A);
        file.seekp(at);
        file.put(byte);
    });
    const auto error = CaptureError([&] {
        (void)PckArchiveAppendSaveEngine::TrySave(archive, PckPathSet{"b"}, StreamProviderOf({{"b", given}}),
                                                  std::nullopt, {}, {});
    });
    PckSaveSteps::SetObserver({});
    EXPECT_EQ(error.Kind(), PckErrorKind::InvalidData);
    EXPECT_NE(std::string(error.what()).find("extracted data mismatch for 'b'"), std::string::npos);
    EXPECT_EQ(ReadFile(pck), before);
}

namespace {

// SHA-256 of a file read in blocks (a split main file is a sparse 2 GiB).
std::string FileDigest(const std::vector<std::filesystem::path>& files) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value, &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += fmt::format("{:02x}", value[i]);
    }
    return text;
}

}  // namespace

// A full save asked to digest what it wrote hands back the digests of its files, with the stamps
// that tell whether they still hold that content; other saves hand back none.
TEST(PckFullSave, DigestsTheFilesItWroteWhenAsked) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        TempFolder folder;
        const auto pck = folder / "d.pck";
        WriteArchive(pck, FixtureOf({{"one", Noise(1000, 1)}, {"two", Noise(800, 2)}}));
        PckStreamSaveOptions options;
        options.DigestWrittenFiles = asked;
        PckArchiveService service({}, options);
        PckMutableArchive archive = service.OpenArchive(pck, {});
        const Contents added = {{"three", Noise(600, 3)}};
        service.StreamSaveArchive(archive, KeysOf(added), ProviderOf(added), std::nullopt, {}, {});
        if (asked) {
            ASSERT_TRUE(archive.WrittenDigests);
            EXPECT_EQ(archive.WrittenDigests->MainStamp(), PckFileStamp::Of(pck));
            const std::optional<PckWrittenDigests> taken = archive.WrittenDigests->Wait();
            ASSERT_TRUE(taken);
            const PckWrittenDigests& digests = *taken;
            EXPECT_EQ(digests.MainHash, FileDigest({pck}));
            EXPECT_EQ(digests.MainStamp, PckFileStamp::Of(pck));
            EXPECT_EQ(digests.PkxHash, std::nullopt);
            EXPECT_EQ(digests.PkxStamp, std::nullopt);
            EXPECT_EQ(digests.CombinedHash, digests.MainHash);
        } else {
            EXPECT_EQ(archive.WrittenDigests, nullptr);
        }

        const Contents changed = {{"four", Noise(50, 4)}};
        archive.WrittenDigests = std::make_shared<PckWrittenDigester>(PckWrittenDigests{});
        ASSERT_TRUE(service.TryAppendStreamSaveArchive(archive, KeysOf(changed), ProviderOf(changed),
                                                       std::nullopt, {}, {}));
        EXPECT_EQ(archive.WrittenDigests, nullptr);
    }
}

// The main file and its .pkx each get their own digest and one over both in order.
TEST(PckFullSave, DigesterTakesBothPartsOfASplitArchive) {
    TempFolder folder;
    const auto pck = folder / "s.pck";
    const auto pkx = folder / "s.pkx";
    WriteFile(pck, Noise(3000, 5));
    WriteFile(pkx, Noise(2000, 6));
    std::optional<PckWrittenDigests> reported;
    std::thread::id reportedOn;
    {
        PckWrittenDigester digester(pck, pkx);
        digester.WhenDone([&](const std::optional<PckWrittenDigests>& digests) { reported = digests; });
        // Opened when made: a rename afterwards (as a commit does) changes nothing.
        std::filesystem::rename(pck, folder / "t.pck");
        const auto digests = digester.Wait();
        ASSERT_TRUE(digests);
        EXPECT_EQ(digester.MainStamp(), digests->MainStamp);
        // A callback given once the digests are there runs at once, on the caller's thread.
        digester.WhenDone([&](const std::optional<PckWrittenDigests>& late) {
            reportedOn = std::this_thread::get_id();
            EXPECT_EQ(late, digests);
        });
        EXPECT_EQ(reportedOn, std::this_thread::get_id());
    }
    // The first callback ran before the digester was gone, with the same digests.
    const auto& digests = reported;
    ASSERT_TRUE(digests);
    EXPECT_EQ(digests->MainHash, FileDigest({folder / "t.pck"}));
    EXPECT_EQ(digests->PkxHash, FileDigest({pkx}));
    EXPECT_EQ(digests->CombinedHash, FileDigest({folder / "t.pck", pkx}));
    EXPECT_EQ(digests->MainStamp, PckFileStamp::Of(folder / "t.pck"));
    EXPECT_EQ(digests->PkxStamp, PckFileStamp::Of(pkx));
}
