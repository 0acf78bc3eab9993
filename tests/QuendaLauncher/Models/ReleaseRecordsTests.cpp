// Release manifests, container entries and full-archive indexes: defaults, object paths, and the
// outside paths and hashes they carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FullArchiveIndex.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Models/PckContainerEntry.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

using testing::HasSubstr;

// The same digits in both cases: records may carry the upper-case form, and object paths must use
// this lower-case one. It differs from Testing::kHash, so only ReadError is brought in from that
// namespace.
const std::string kHash = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
const std::string kUpperHash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

using Testing::ReadError;

template <class T>
T Read(std::string_view text) {
    return Testing::ReadRecord<T>(text);
}

// Returns the message of the InvalidDataError, or "" when the action succeeds. Other exception
// types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const InvalidDataError& failure) {
        return failure.what();
    }
    return {};
}

TEST(ReleaseManifest, AManifestWithOnlyItsIdentityHasTheDefaults) {
    const auto manifest = Read<ChunkManifest>(R"({"version":105,"buildId":"b-105"})");
    EXPECT_EQ(manifest.Version(), 105);
    EXPECT_EQ(manifest.BuildId(), "b-105");
    EXPECT_EQ(manifest.Describe(), "v105 (b-105)");
    EXPECT_EQ(manifest.chunkSize, 1048576);
    EXPECT_FALSE(manifest.baseBuildId.has_value());
    EXPECT_EQ(manifest.createdAt, DateTime::MinValue());
    // These lists default to present but empty, so the assertion on the optional comes before it
    // is read through.
    for (const auto* list : {&manifest.removedFiles, &manifest.removedPckContainers, &manifest.directories}) {
        ASSERT_TRUE(list->has_value());
        EXPECT_TRUE((*list)->empty());
    }
    EXPECT_TRUE(manifest.files.has_value() && manifest.chunks.has_value() &&
                manifest.pckContainers.has_value());
}

TEST(ReleaseManifest, PatchesDefaultToNullAndNullMeansNone) {
    // Unlike the lists of the manifest itself, patches have no empty default: a missing member and
    // a null both give no value, and Json::Items turns that into an empty list.
    const auto missing = Read<ChunkManifest>(R"({"files":[{"path":"a"}]})");
    const auto null = Read<ChunkManifest>(R"({"files":[{"path":"a","patches":null}]})");
    EXPECT_FALSE(missing.files->at(0).patches.has_value());
    EXPECT_FALSE(null.files->at(0).patches.has_value());
    EXPECT_TRUE(Json::Items(missing.files->at(0).patches).empty());
}

TEST(ReleaseManifest, ObjectPathOfAFileComesFromItsSourcePathOrItsHash) {
    FileEntry file;
    file.path = "a.txt";
    file.hash = kUpperHash;
    // Without a source path the object path is built from the hash: its first two digits, "ab",
    // name the folder, and the whole hash in lower case names the file.
    EXPECT_EQ(file.ObjectPath(), "ridazar/file/ab/" + kHash);
    // A source path of blanks counts as missing, so the hash is used again.
    file.sourcePath = "  ";
    EXPECT_EQ(file.ObjectPath(), "ridazar/file/ab/" + kHash);
    // Leading separators of both kinds are dropped and backslashes become slashes.
    file.sourcePath = "/\\objects\\x/y.bin";
    EXPECT_EQ(file.ObjectPath(), "objects/x/y.bin");

    // The path is set on the record directly, past the checks made while reading, so this shows
    // that ObjectPath refuses it on its own.
    file.sourcePath = "objects/../../etc/passwd";
    EXPECT_THAT(ErrorOf([&] { file.ObjectPath(); }),
                HasSubstr("Unsafe source path: objects/../../etc/passwd"));
    // The source path has to go first, or the hash would not be looked at.
    file.sourcePath.reset();
    file.hash = "ABCDEF";
    EXPECT_EQ(ErrorOf([&] { file.ObjectPath(); }), "Invalid payload hash: ABCDEF");
    // An empty hash is reported as missing and not as invalid, and the message names the file by
    // its path.
    file.hash = "";
    EXPECT_EQ(ErrorOf([&] { file.ObjectPath(); }), "Missing sourcePath/hash for manifest file: a.txt");
}

// Paths and hashes that become files, URLs or cache names are checked while the manifest is read,
// and the error names the entry.
struct UnsafeEntry {
    // The manifest text to be refused.
    std::string document;
    // The start of the expected message after "Cannot read ChunkManifest: ", with the index path
    // of the member and in some rows also its record type.
    std::string member;
};

// GoogleTest finds this function by the argument's type and prints the document for a failing row,
// not the raw bytes of the struct.
void PrintTo(const UnsafeEntry& value, std::ostream* out) {
    *out << value.document;
}

class ReleaseManifestRefuses : public testing::TestWithParam<UnsafeEntry> {};

TEST_P(ReleaseManifestRefuses, UnsafeOutsideText) {
    // A document that is wrongly accepted gives an empty message, which then fails the check
    // below.
    const std::string message = ReadError<ChunkManifest>(GetParam().document);
    EXPECT_THAT(message, HasSubstr("Cannot read ChunkManifest: " + GetParam().member)) << message;
}

// The rows cover climbing out with either separator, absolute and drive paths, a zero byte, a URL,
// percent-encoded dots, dots followed by a space, a short hash and build ids with separators.
// Where a valid item comes first, as in files[1], the index must point at the second one.
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseManifestRefuses,
    testing::Values(
        UnsafeEntry{R"({"files":[{"path":"ok"},{"path":"../x"}]})", "member 'files[1].path' of FileEntry"},
        UnsafeEntry{R"({"files":[{"path":"/etc/passwd"}]})", "member 'files[0].path'"},
        UnsafeEntry{R"({"files":[{"path":"C:\\Windows\\x.dll"}]})", "member 'files[0].path'"},
        UnsafeEntry{R"({"files":[{"path":"a\\..\\..\\b"}]})", "member 'files[0].path'"},
        UnsafeEntry{R"({"files":[{"path":"a\u0000b"}]})", "member 'files[0].path'"},
        UnsafeEntry{R"({"files":[{"path":"a","sourcePath":"x/../../y"}]})", "member 'files[0].sourcePath'"},
        UnsafeEntry{R"({"files":[{"path":"a","sourcePath":"https://evil/x"}]})",
                    "member 'files[0].sourcePath'"},
        UnsafeEntry{R"({"files":[{"path":"a","hash":"abc"}]})", "member 'files[0].hash' of FileEntry"},
        UnsafeEntry{R"({"files":[{"path":"a","patches":[{"path":"..\\p"}]}]})",
                    "member 'files[0].patches[0].path' of FilePatchEntry"},
        UnsafeEntry{R"({"chunks":[{"hash":"../../x"}]})", "member 'chunks[0].hash' of ChunkEntry"},
        UnsafeEntry{R"({"pckContainers":[{"path":"../data.pck"}]})", "member 'pckContainers[0].path'"},
        UnsafeEntry{R"({"pckContainers":[{"path":"a.pck","files":[{"sourcePath":"..\\x"}]}]})",
                    "member 'pckContainers[0].files[0].sourcePath' of PckInnerFileEntry"},
        UnsafeEntry{R"({"removedFiles":["ok", "../../home/x"]})",
                    "member 'removedFiles[1]' of ChunkManifest"},
        UnsafeEntry{R"({"removedPckContainers":["%2e%2e/x.pck"]})", "member 'removedPckContainers[0]'"},
        UnsafeEntry{R"({"directories":[".. "]})", "member 'directories[0]'"},
        UnsafeEntry{R"({"buildId":"../b"})", "member 'buildId' of ChunkManifest"},
        UnsafeEntry{R"({"baseBuildId":"a\\b"})", "member 'baseBuildId'"}));

TEST(ReleaseManifest, BlankValuesAndUpperCaseHashesAreAccepted) {
    // Blank is what a missing member reads as; a user that needs the value refuses it then.
    const auto manifest = Read<ChunkManifest>(R"({"removedFiles":["", " "],"directories":["a\\b"],)"
                                              R"("pckContainers":[{"path":""}],)"
                                              R"("files":[{"path":"x","hash":")" +
                                              kUpperHash + R"("}]})");
    // Reading keeps the hash as written; only the object path puts it in lower case.
    EXPECT_EQ(manifest.files->at(0).hash, kUpperHash);
    EXPECT_EQ(manifest.files->at(0).ObjectPath(), "ridazar/file/ab/" + kHash);
    // The blank container path was read without an error, so the refusal comes here, where a
    // location on disk is needed.
    EXPECT_THROW(ResolveUnderRoot("/game", manifest.pckContainers->at(0).Path()), InvalidDataError);
}

TEST(PckContainerEntry, CreationDefaultsAndOptionalBundle) {
    const auto manifest = Read<ChunkManifest>(
        R"({"pckContainers":[{"path":"ridazar/configs.pck"},{"path":"b.pck","archiveVersion":4294967295,)"
        R"("description":"mine","payloadBundle":null}]})");
    const PckContainerEntry& first = manifest.pckContainers->at(0);
    const PckContainerEntry& second = manifest.pckContainers->at(1);
    // The stored version stays 0, and CreationVersion puts the default in its place, so code that
    // creates a container should ask the method and not the field.
    EXPECT_EQ(first.archiveVersion, 0u);
    EXPECT_EQ(first.CreationVersion(), 0x20002u);
    EXPECT_EQ(first.CreationDescription(), "Tarnesk File Package.");
    // The largest unsigned 32-bit value must pass through unchanged; a signed type could not hold
    // it.
    EXPECT_EQ(second.CreationVersion(), 4294967295u);
    EXPECT_EQ(second.CreationDescription(), "mine");
    // A bundle that is left out and one given as null read the same.
    EXPECT_FALSE(first.payloadBundle.has_value());
    EXPECT_FALSE(second.payloadBundle.has_value());
}

TEST(PckContainerEntry, InnerFileObjectPath) {
    PckContainerEntry container;
    container.path = "ridazar\\configs.PCK";
    PckInnerFileEntry file;
    file.innerPath = "a\\b.txt";
    file.hash = kUpperHash;
    // The container path gets slashes but keeps its letter case, while the hash is put in lower
    // case. The extension is accepted as .PCK too.
    EXPECT_EQ(container.InnerFileObjectPath(file), "ridazar/configs.PCK/ab/" + kHash);
    file.sourcePath = "/payloads/x";
    // A source path takes precedence over the container and the hash, and loses its leading slash.
    EXPECT_EQ(container.InnerFileObjectPath(file), "payloads/x");

    file.sourcePath.reset();
    // With the source path gone the container path is needed again, and it must end in the PCK
    // extension.
    container.path = "ridazar/configs.zip";
    EXPECT_EQ(ErrorOf([&] { container.InnerFileObjectPath(file); }), "Invalid PCK path: ridazar/configs.zip");
    // The container path is still the wrong one, yet the missing hash is what gets reported, so
    // that check comes first. The message shows the inner path as stored, with its backslash.
    file.hash = "";
    EXPECT_EQ(ErrorOf([&] { container.InnerFileObjectPath(file); }),
              "Missing sourcePath/hash for PCK file: ridazar/configs.zip/a\\b.txt");
}

TEST(FullArchiveIndex, DescribesTheReleaseOfTheSameVersionAndBuildWhateverTheCase) {
    const auto manifest = Read<ChunkManifest>(R"({"version":105,"buildId":"Build-A"})");
    const auto index =
        Read<FullArchiveIndex>(R"({"version":105,"buildId":"build-a","archives":[)"
                               R"({"path":"a.pck","hash":")" +
                               kHash + R"(","pckPath":"full/a.pck","pckSize":1,"pkxPath":null}]})");
    // "build-a" matches "Build-A", since letter case does not count in build ids. The next two
    // checks change one value each, so version and build must both match.
    EXPECT_TRUE(index.Describes(manifest));
    EXPECT_FALSE(index.Describes(Read<ChunkManifest>(R"({"version":106,"buildId":"Build-A"})")));
    EXPECT_FALSE(index.Describes(Read<ChunkManifest>(R"({"version":105,"buildId":"Build-B"})")));

    const PckFullArchive& archive = index.archives->at(0);
    // An archive without a PKX part is still usable, while a default record with nothing filled in
    // is not.
    EXPECT_TRUE(archive.IsUsable());
    EXPECT_FALSE(archive.HasPkx());
    EXPECT_FALSE(PckFullArchive{}.IsUsable());
}

TEST(FullArchiveIndex, LookupMatchesPathsWhateverTheSeparatorAndCaseAndTheLaterEntryWins) {
    const auto index = Read<FullArchiveIndex>(
        R"({"archives":[{"path":"ridazar\\models.pck","pckPath":"first"},{"path":""},)"
        R"({"path":"Ridazar/Models.pck","pckPath":"second"},{"path":"ridazar/gfx.pck","pckPath":"gfx"}]})");
    const FullArchiveLookup lookup(index);
    // Four entries leave two: the blank path is skipped, and the two spellings of models.pck share
    // one key.
    EXPECT_EQ(lookup.Size(), 2u);
    // Find returns a null pointer for an unknown path, so the pointer is checked before it is
    // used.
    ASSERT_NE(lookup.Find("ridazar/models.pck"), nullptr);
    EXPECT_EQ(lookup.Find("ridazar/models.pck")->pckPath, "second");
    ASSERT_NE(lookup.Find("RIDAZAR\\GFX.PCK"), nullptr);
    EXPECT_EQ(lookup.Find("RIDAZAR\\GFX.PCK")->pckPath, "gfx");
    EXPECT_EQ(lookup.Find("ridazar/other.pck"), nullptr);
}

TEST(InstallSnapshot, ArchivesAreContainerBaselinesOrFilePackagesByFormatAndContainerPath) {
    const auto manifest = Read<ChunkManifest>(R"({"pckContainers":[{"path":"ridazar/models.pck"}]})");
    const auto snapshot = Read<InstallSnapshot>(
        R"({"archives":[)"
        R"({"path":"a.zip","containerPath":"ridazar\\Models.pck","sourcePath":"install/a.zip"},)"
        R"({"path":"b.zip","containerPath":"ridazar/models.pck","sourcePath":"install/b.zip","format":"v2"},)"
        R"({"path":"c.zip","containerPath":"bin","sourcePath":"install/c.zip"},)"
        R"({"path":"d.zip","containerPath":"ridazar/other.pck","sourcePath":"install/d.zip","format":"v2"},)"
        R"({"path":"","containerPath":"ridazar/models.pck","sourcePath":"install/e.zip"}]})");
    const auto& archives = *snapshot.archives;
    // No format is given, and the container path matches the manifest's despite its backslash and
    // capital letter, which makes this a baseline.
    EXPECT_TRUE(archives[0].IsContainerBaselineFor(manifest));
    EXPECT_FALSE(archives[0].IsFilePackageFor(manifest));
    // The same container as before, but with the format v2: the archive is then neither a baseline
    // nor a file package.
    EXPECT_FALSE(archives[1].IsContainerBaselineFor(manifest));
    EXPECT_FALSE(archives[1].IsFilePackageFor(manifest));
    // "bin" is not a container of the manifest, so this archive without a format is a file
    // package.
    EXPECT_FALSE(archives[2].IsContainerBaselineFor(manifest));
    EXPECT_TRUE(archives[2].IsFilePackageFor(manifest));
    // Being absent from the manifest does not by itself make a file package: this v2 archive for
    // another .pck is neither kind.
    EXPECT_FALSE(archives[3].IsContainerBaselineFor(manifest));
    EXPECT_FALSE(archives[3].IsFilePackageFor(manifest));
    // The container matches, but the blank archive path rules the entry out.
    EXPECT_FALSE(archives[4].IsContainerBaselineFor(manifest));

    // A copy, so the changes below leave the snapshot as it was read.
    InstallArchiveEntry entry = archives[0];
    entry.size = 12;
    entry.hash = kHash;
    // Path, source path, size and hash are joined by line breaks, so a change in one of them gives
    // a different key.
    EXPECT_EQ(entry.ResumeKey(), "a.zip\ninstall/a.zip\n12\n" + kHash);
}

TEST(InstallSnapshot, RoundTripsAndChecksItsArchivePaths) {
    // The total size of 5000000000 needs more than 32 bits, and the backslash in the file path
    // must come back as it was, not as a slash.
    const std::string text =
        R"({"baseVersion":105,"baseBuildId":"b","installId":"i-1",)"
        R"("createdAt":"2026-03-02T10:00:00Z","totalFiles":1,"totalSize":5000000000,)"
        R"("compressedSize":3,"archives":[{"path":"packs/a.zip","containerPath":"ridazar/a.pck",)"
        R"("format":"","size":3,"hash":")" +
        kHash + R"(","sourcePath":"install/a.zip","files":[{"path":"x\\y.txt","size":1,"hash":")" + kHash +
        R"("}]}]})";
    EXPECT_EQ(P2PJsonContext::Serialize(Read<InstallSnapshot>(text)), text);
    // The path check also reaches files nested in an archive, and the message gives both indexes.
    EXPECT_THAT(ReadError<InstallSnapshot>(R"({"archives":[{"files":[{"path":"../../x"}]}]})"),
                HasSubstr("member 'archives[0].files[0].path' of InstallArchiveFileEntry"));
}

}  // namespace
}  // namespace QuendaLauncher
