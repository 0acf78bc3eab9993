// The archive service and the mutable archive: opening, lookup, listing, reading, removal and
// creation of archives.

#include <gtest/gtest.h>

#include "PckSaveTestSupport.h"
#include "PckTestErrors.h"
#include "Quenda.Data.Pck/PckArchiveAppendSaveEngine.h"
#include "Quenda.Data.Pck/PckArchiveService.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;
using namespace PckSaveTests;

TEST(PckArchiveService, OpensListsReadsAndRemovesEntries) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    FixtureArchive fixture;
    fixture.Entries.push_back({"Data\\Cfg.TXT", Bytes(5000, 'c')});
    fixture.Entries.push_back({"noise", Noise(300, 1)});
    // The dot is in the folder name. The extension has to be taken from the last part of the path,
    // or this entry would get ".x\file" instead of an empty one.
    fixture.Entries.push_back({"data\\dir.x\\file", ToBytes("f")});
    WriteArchive(pck, fixture);

    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    EXPECT_EQ(archive.Version, 0x20002u);
    EXPECT_EQ(archive.AlgorithmId, 0);
    // The lookup drops the leading slash, treats both slashes alike and ignores letter case, so
    // this finds "Data\Cfg.TXT". The listing below still shows the stored spelling.
    EXPECT_EQ(service.ReadFile(archive, "/data/cfg.txt", {}), Bytes(5000, 'c'));

    const auto list = service.GetFileList(archive);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "Cfg.TXT");
    EXPECT_EQ(list[0].Directory, "Data");
    EXPECT_EQ(list[0].Extension, ".TXT");
    EXPECT_TRUE(list[0].IsCompressed);
    // Equal bytes shrink, so the stored size is below 5000. The noise entry below is not
    // compressed and keeps its 300 bytes.
    EXPECT_LT(list[0].StoredSize, 5000);
    EXPECT_EQ(list[1].Directory, "");
    EXPECT_EQ(list[1].Extension, "");
    EXPECT_FALSE(list[1].IsCompressed);
    EXPECT_EQ(list[1].StoredSize, 300);
    EXPECT_EQ(list[2].Name, "file");
    EXPECT_EQ(list[2].Extension, "");

    service.DeleteFile(archive, "NOISE", {});
    // The first removal was made as "NOISE" and took out "noise". A second one finds nothing and
    // throws instead of passing quietly, and the message quotes the path asked for.
    const auto notFound = CaptureError([&] { service.DeleteFile(archive, "noise", {}); });
    EXPECT_EQ(notFound.Kind(), PckErrorKind::FileNotFound);
    EXPECT_STREQ(notFound.what(), "File not found in archive: noise");
    EXPECT_STREQ(CaptureError([&] { service.ReadFile(archive, "noise", {}); }).what(),
                 "File not found in archive: noise");
    // Removal counts from the next save only.
    EXPECT_EQ(ReadAll(pck).size(), 3u);
    // The listing and the lookups already leave the removed entry out, while the file on disk,
    // read just above, still holds three entries.
    EXPECT_EQ(service.GetFileList(archive).size(), 2u);
    EXPECT_EQ(service.ReadFile(archive, "data/dir.x/file", {}), ToBytes("f"));

    // After Dispose the archive lists as empty, and asking for the list does not throw.
    archive.Dispose();
    EXPECT_TRUE(service.GetFileList(archive).empty());
}

TEST(PckArchiveService, ReadsThroughReusedBuffersGiveTheSameContent) {
    TempFolder folder;
    const auto pck = folder / "a.pck";
    FixtureArchive fixture;
    fixture.Flags = 0x40000000;
    fixture.AesKey = Bytes(16, 3);
    fixture.Entries.push_back({"big", Bytes(9000, 'b')});
    fixture.Entries.push_back({"noise", Noise(300, 1)});
    fixture.Entries.push_back({"small", Bytes(700, 's')});
    fixture.Entries.push_back({"secret", Bytes(4000, 'k')});
    // One encrypted entry among plain ones sends the shared buffers through decryption too;
    // "small" is read again right after it to catch bytes left over from that step.
    fixture.Entries.back().Encrypt = true;
    WriteArchive(pck, fixture);

    PckArchiveService service(
        [](const std::filesystem::path&) { return std::optional<Bytes>(Bytes(16, 3)); });
    PckMutableArchive archive = service.OpenArchive(pck, {});
    PckReadBuffers buffers;
    // Larger entries first, so later reads land in buffers longer than their content.
    for (const char* path : {"big", "noise", "small", "secret", "small"}) {
        const auto content = service.ReadFile(archive, path, buffers, {});
        // The content is copied out at once because the next read reuses the same buffers. The
        // overload without buffers gives the expected bytes, so a stale tail or a wrong length
        // shows up as a difference.
        EXPECT_EQ(Bytes(content.begin(), content.end()), service.ReadFile(archive, path, {})) << path;
    }
}

TEST(PckArchiveService, DuplicatePathsFindTheFirstAndFailBothSaves) {
    TempFolder folder;
    const auto pck = folder / "d.pck";
    FixtureArchive fixture;
    fixture.Entries.push_back({"x\\A", ToBytes("first")});
    // Once slashes and letter case are evened out, "x\A" and "X/a" are the same path. Opening
    // accepts such an archive, and a lookup gives the entry that comes first.
    fixture.Entries.push_back({"X/a", ToBytes("second")});
    WriteArchive(pck, fixture);
    PckArchiveService service;
    PckMutableArchive archive = service.OpenArchive(pck, {});
    EXPECT_EQ(service.ReadFile(archive, "x\\a", {}), ToBytes("first"));
    // No content is added or replaced here: the duplicates already in the archive are enough to
    // make either kind of save throw DuplicateKey. The append save throws too, rather than
    // declining.
    EXPECT_EQ(CaptureError([&] { service.StreamSaveArchive(archive, {}, {}, std::nullopt, {}, {}); }).Kind(),
              PckErrorKind::DuplicateKey);
    EXPECT_EQ(CaptureError([&] {
                  service.TryAppendStreamSaveArchive(archive, {}, {}, std::nullopt, {}, {});
              }).Kind(),
              PckErrorKind::DuplicateKey);
    // A removal takes out one entry, the first match. The second one then answers to the path, so
    // clearing a doubled path takes two calls.
    service.DeleteFile(archive, "x/a", {});
    EXPECT_EQ(service.ReadFile(archive, "x\\a", {}), ToBytes("second"));
}

TEST(PckArchiveService, CreatesArchivesWithTheirOptions) {
    TempFolder folder;
    PckArchiveService service;
    {
        // The folder "sub" does not exist yet, so CreateArchive has to make it. Passing no options
        // gives the default description, id 0 and no encryption.
        PckMutableArchive created = service.CreateArchive(folder / "sub" / "plain.pck", std::nullopt, {});
        const auto info = PckArchiveReader::Open(folder / "sub" / "plain.pck");
        EXPECT_EQ(info.Version, 0x20002u);
        EXPECT_EQ(info.Description, "Tarnesk File Package.");
        EXPECT_TRUE(info.Entries.empty());
        EXPECT_FALSE(info.IsAesEncrypted);
        EXPECT_EQ(created.AlgorithmId, 0);
    }
    {
        PckArchiveCreateOptions options;
        options.Description = "custom";
        options.Encrypt = true;
        options.ContentKey = Bytes(16, 7);
        options.AlgorithmId = 111;
        const auto pck = folder / "enc.pck";
        PckMutableArchive archive = service.CreateArchive(pck, options, {});
        EXPECT_EQ(archive.ContentKey, Bytes(16, 7));
        EXPECT_EQ(archive.AlgorithmId, 111);
        const Contents added = {{"secret", Bytes(4000, 's')}};
        // The new archive is saved once with content, so the checks below show that the save
        // carries the description, the encryption and the algorithm id over into the file it
        // writes.
        service.StreamSaveArchive(archive, KeysOf(added), ProviderOf(added), std::nullopt, {}, {});
        const auto info = PckArchiveReader::Open(pck);
        EXPECT_TRUE(info.IsAesEncrypted);
        EXPECT_EQ(info.Description, "custom");
        EXPECT_EQ(PckWriter::DetectAlgorithmId(pck), 111);
        EXPECT_EQ(ReadAll(pck, Bytes(16, 7)), added);
        // The wrong key has to fail. Without this check, content stored unencrypted would also
        // pass the comparison above.
        EXPECT_THROW(ReadAll(pck, Bytes(16, 8)), PckError);
    }
    {
        PckArchiveCreateOptions options;
        options.Encrypt = true;
        // Encrypt is set but no key is given. The file is made before the key is asked for, so it
        // exists after the refusal; a caller that tries again will meet it.
        const auto error = CaptureError([&] { service.CreateArchive(folder / "nokey.pck", options, {}); });
        EXPECT_STREQ(error.what(), "AES key is required for encrypted archives.");
        EXPECT_TRUE(std::filesystem::exists(folder / "nokey.pck"));
    }
}

TEST(PckArchiveService, RefusesReadOnlyVariantAndCancelledCalls) {
    TempFolder folder;
    WriteArchive64(folder / "wide.pck", {{"a", ToBytes("a")}});
    PckArchiveService service;
    // The reader opens this format, but the service refuses it straight away because it hands out
    // archives meant to be changed.
    const auto error = CaptureError([&] { service.OpenArchive(folder / "wide.pck", {}); });
    EXPECT_EQ(error.Kind(), PckErrorKind::NotSupported);
    EXPECT_EQ(std::string(error.what()), "PCK format 0x20003 (64-bit offsets) is read-only: '" +
                                             (folder / "wide.pck").string() + "' cannot be modified.");

    std::stop_source stop;
    stop.request_stop();
    // The same file now gives Cancelled and not NotSupported, so the token is tested before the
    // format. A cancelled creation likewise stops before the file is made.
    EXPECT_EQ(CaptureError([&] { service.OpenArchive(folder / "wide.pck", stop.get_token()); }).Kind(),
              PckErrorKind::Cancelled);
    EXPECT_EQ(CaptureError([&] {
                  service.CreateArchive(folder / "new.pck", std::nullopt, stop.get_token());
              }).Kind(),
              PckErrorKind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(folder / "new.pck"));

    // A save of an archive with nothing in it has no entry to test the token at: it is still
    // refused before it writes.
    PckMutableArchive empty = service.CreateArchive(folder / "empty.pck", std::nullopt, {});
    // The bytes from before the two cancelled saves are compared with those after them, so a save
    // that rewrote the file and then reported the cancellation would fail.
    const Bytes before = ReadFile(folder / "empty.pck");
    EXPECT_EQ(CaptureError([&] {
                  service.StreamSaveArchive(empty, {}, {}, std::nullopt, {}, stop.get_token());
              }).Kind(),
              PckErrorKind::Cancelled);
    EXPECT_EQ(CaptureError([&] {
                  service.TryAppendStreamSaveArchive(empty, {}, {}, std::nullopt, {}, stop.get_token());
              }).Kind(),
              PckErrorKind::Cancelled);
    EXPECT_EQ(ReadFile(folder / "empty.pck"), before);
}

TEST(PckArchiveService, BothSavesAskForContentUnderThePathTheCallerNamed) {
    // The caller names an entry in another letter case than the archive holds it: its provider
    // is asked for the path it named, and the entry keeps the archive's spelling.
    for (const bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "full save");
        TempFolder folder;
        const auto pck = folder / "k.pck";
        WriteArchive(pck, FixtureOf({{"Dir\\File.txt", ToBytes("old")}, {"other", ToBytes("o")}}));
        PckArchiveService service;
        PckMutableArchive archive = service.OpenArchive(pck, {});
        // The provider knows the path with a backslash, while the saves are given a forward slash.
        // The path is asked for with its slashes evened out but in the letter case of the caller.
        const auto provider = ProviderOf({{"dir\\file.TXT", ToBytes("new")}});
        if (append) {
            // An append save may decline instead of throwing. The assertion makes sure the append
            // really happened; otherwise the comparison below would test an archive left as it
            // was.
            ASSERT_TRUE(service.TryAppendStreamSaveArchive(archive, {"dir/file.TXT"}, provider, std::nullopt,
                                                           {}, {}));
        } else {
            service.StreamSaveArchive(archive, {"dir/file.TXT"}, provider, std::nullopt, {}, {});
        }
        // There are still two entries: the new content replaced the old one and was not added
        // beside it under the other spelling.
        EXPECT_EQ(ReadAll(pck), (Contents{{"Dir\\File.txt", ToBytes("new")}, {"other", ToBytes("o")}}));
    }
}

TEST(PckArchiveService, AKeyFromTheCreationOptionsOutlivesLaterSaves) {
    // The key source does not know the key the archive was created with; the saves encrypt with
    // it, so the archive keeps it to read and save again.
    TempFolder folder;
    // The service is made without a key provider, so the key used below can come from nowhere but
    // the archive object itself.
    PckArchiveService service;
    PckArchiveCreateOptions options;
    options.Encrypt = true;
    options.ContentKey = Bytes(16, 7);
    PckMutableArchive archive = service.CreateArchive(folder / "k.pck", options, {});
    service.StreamSaveArchive(archive, {"x"}, ProviderOf({{"x", Bytes(3000, 'x')}}), std::nullopt, {}, {});
    // Reading back after the full save needs the key once more, and so does the append that
    // follows. Losing it in either save would break the step after it.
    EXPECT_EQ(service.ReadFile(archive, "x", {}), Bytes(3000, 'x'));
    const PckAppendResult appended = service.TryAppendStreamSaveArchive(
        archive, {"y"}, ProviderOf({{"y", Bytes(2000, 'y')}}), std::nullopt, {}, {});
    ASSERT_TRUE(appended.Appended) << appended.DeclineReason;
    EXPECT_EQ(service.ReadFile(archive, "y", {}), Bytes(2000, 'y'));
    // This opens the file afresh with one key for both entries, which shows that the full save and
    // the append encrypted with the same one.
    EXPECT_EQ(ReadAll(folder / "k.pck", Bytes(16, 7)),
              (Contents{{"x", Bytes(3000, 'x')}, {"y", Bytes(2000, 'y')}}));
}
