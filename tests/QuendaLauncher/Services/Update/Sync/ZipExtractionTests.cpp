/*
 * Builds small zip packages, extracts them into a client folder and checks what ends up on disk.
 * Each test writes the client's old files and the zip first, then passes the wanted entries to the
 * fixture's Extract, which turns them into the map that the extraction takes. One test covers a
 * good package with mixed separators and letter case; the other runs a table of bad packages, each
 * of which must be refused. Both end by looking for leftover part files.
 */
#include "QuendaLauncher/Services/Update/Sync/ZipExtraction.h"

#include <gtest/gtest.h>

#include <fstream>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/Update/Common/HashService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/ZipWriter.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
    // string, so a missing file fails a comparison with non-empty text.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Size and SHA-256 are derived from the given content, so a test makes a mismatch by putting other
// content into the zip.
InstallArchiveFileEntry Expect(const std::string& path, const std::string& content) {
    return {path, static_cast<std::int64_t>(content.size()), Sha256Hex(content)};
}

// Rewrites the uncompressed size that the local and central headers of the only entry declare,
// as a hostile package would, leaving the data as it is.
void DeclareSize(const fs::path& zip, std::uint32_t size) {
    std::string bytes = Read(zip);
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) {
            // Zip numbers are little-endian: 100 becomes the bytes 64 00 00 00 in hex.
            bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
        }
    };
    // The uncompressed size lies 22 bytes into a local header and 24 bytes into a central one.
    // Both must agree, or the zip would be inconsistent in a second way.
    put(bytes.find(std::string("PK\x03\x04", 4)) + 22);
    put(bytes.find(std::string("PK\x01\x02", 4)) + 24);
    std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

class ZipExtractionTest : public ::testing::Test {
protected:
    fs::path Zip() const { return folder_.Path() / "package.zip"; }
    fs::path Client() const { return folder_.Path() / "client"; }
    void Extract(const std::vector<InstallArchiveFileEntry>& files) {
        PackageFileMap expected;
        for (const auto& file : files) {
            // The path is optional in the entry and is dereferenced here, so each entry passed in
            // must have one.
            expected.emplace(*file.path, file);
        }
        ZipExtraction::ExtractPackageFiles(Zip(), expected, Client(), hashes_, {});
    }
    static bool HasPartFiles(const fs::path& folder) {
        // The iterator throws when the folder does not exist, so a test must create the client
        // folder before it asks.
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().string().ends_with(".package.tmp")) {
                return true;
            }
        }
        return false;
    }

    TempDirectory folder_;
    HashService hashes_;
};

TEST_F(ZipExtractionTest, WritesExactlyTheWantedFilesWhateverSeparatorTheZipUses) {
    Write(Client() / "data/ui/skin.bin", "old skin");
    Write(Client() / "data/keep.txt", "untouched");
    WriteZip(Zip(), {{"data\\ui\\", ""},
                     {"data\\ui\\skin.bin", std::string(5000, 's')},
                     {"data/keep.txt", "not wanted"},
                     {"Data/Sound.ogg", "sound", true}});
    // data/keep.txt is in the zip but not asked for, so the copy on disk must keep its old text.
    Extract({Expect("data/ui/skin.bin", std::string(5000, 's')), Expect("data/sound.ogg", "sound")});

    EXPECT_EQ(Read(Client() / "data/ui/skin.bin"), std::string(5000, 's'));
    EXPECT_EQ(Read(Client() / "data/sound.ogg"), "sound");  // named as the release spells it
    EXPECT_EQ(Read(Client() / "data/keep.txt"), "untouched");
    EXPECT_FALSE(HasPartFiles(Client()));
}

TEST_F(ZipExtractionTest, AnUnsoundEntryFailsThePackageAndWritesNothingOutsideTheFolder) {
    struct Case {
        std::string Name;
        std::vector<ZipEntry> Entries;
        std::vector<InstallArchiveFileEntry> Wanted;
        std::string Message;  // empty: refused as an unsafe path
        // Runs after the zip is written and before extraction, to alter the finished package.
        std::function<void()> Spoil;
    };
    const std::string body(4000, 'b');
    // For the entry that holds more than it declares, the headers and the wanted size both say 100
    // while the data has 4000 bytes. Comparing declared sizes finds nothing there, so the excess
    // must show while the data is read.
    const std::vector<Case> cases{
        {"leaves the folder", {{"../outside.txt", "x"}, {"a.txt", "a"}}, {Expect("a.txt", "a")}, "", {}},
        {"leaves the folder by backslashes", {{"..\\..\\outside.txt", "x"}}, {Expect("a.txt", "a")}, "", {}},
        {"absolute", {{"/tmp/outside.txt", "x"}}, {Expect("a.txt", "a")}, "", {}},
        {"declares another size",
         {{"a.txt", "abcdef"}},
         {Expect("a.txt", "abc")},
         "Package entry size mismatch for a.txt: expected 3, got 6",
         {}},
        {"holds more than it declares",
         {{"a.txt", body}},
         {Expect("a.txt", body.substr(0, 100))},
         "Package entry size mismatch for a.txt: expected 100, got more",
         [this] { DeclareSize(Zip(), 100); }},
        {"other content",
         {{"a.txt", "abd"}},
         {Expect("a.txt", "abc")},
         "Package entry hash mismatch for a.txt: expected " + Sha256Hex(std::string("abc")),
         {}},
        {"lacks a wanted file",
         {{"a.txt", "a"}},
         {Expect("a.txt", "a"), Expect("b/c.txt", "c")},
         "Package is missing expected file: b/c.txt",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a client folder with only the old a.txt, so no case sees what
        // another left.
        fs::remove_all(Client());
        Write(Client() / "a.txt", "old");
        WriteZip(Zip(), c.Entries);
        if (c.Spoil) {
            c.Spoil();
        }
        try {
            Extract(c.Wanted);
            ADD_FAILURE() << "extracted";
        } catch (const InvalidDataError& error) {
            // The expected text is only a prefix, since a message may go on after it, as the hash
            // mismatch case allows.
            if (!c.Message.empty()) {
                EXPECT_TRUE(std::string(error.what()).starts_with(c.Message)) << error.what();
            }
        } catch (const InvalidOperationError& error) {
            EXPECT_TRUE(c.Message.empty()) << error.what();
        }
        // One step up from the client folder is the test folder, two steps up is its parent; these
        // are where the two relative entries would land.
        EXPECT_FALSE(fs::exists(folder_.Path() / "outside.txt"));
        EXPECT_FALSE(fs::exists(Client().parent_path().parent_path() / "outside.txt"));
        // In the case with a missing file, a.txt itself is a valid entry and may have been
        // replaced before the lack was noticed, so its content is left open.
        if (c.Message.find("missing") == std::string::npos) {
            EXPECT_EQ(Read(Client() / "a.txt"), "old");
        }
        EXPECT_FALSE(HasPartFiles(Client()));
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
