#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "PW.Data.Pck/PckErrors.h"
#include "PW.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "tests/fixtures/LogRecorder.h"
#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
namespace Pck = PW::Data::Pck;
using testing::ElementsAre;
using testing::HasSubstr;
using Testing::LogRecorder;
using Testing::TempDirectory;

Pck::Bytes Bytes(std::string_view text) {
    return Pck::Bytes(text.begin(), text.end());
}

// A game folder whose encrypted archives use one content key, asked for by logical name.
struct Folder {
    TempDirectory folder;
    fs::path live = folder / "interfaces.pck";
    fs::path staged = folder / "interfaces.pck.new";
    Pck::Bytes key = Pck::Bytes(32, 0x5A);
    std::vector<std::string> keyRequests;
    std::shared_ptr<Pck::PckArchiveService> archives =
        std::make_shared<Pck::PckArchiveService>([this](const fs::path& path) -> std::optional<Pck::Bytes> {
            if (PckPatchService::GetLogicalArchiveName(path) != "interfaces.pck") {
                return std::nullopt;
            }
            return key;
        });
    PckPatchService service{archives, [this](const fs::path& name) -> std::optional<Pck::Bytes> {
                                keyRequests.push_back(name.string());
                                return key;
                            }};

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
            [](const std::string& name, std::stop_token) { return Bytes("content of " + name); },
            std::nullopt, {}, {});
        archive.Dispose();
    }
};

TEST(PckRebuild, AnEmptyArchiveIsMadeAsTheContainerRecordSays) {
    Folder f;
    LogRecorder info(LogLevel::Info);
    f.service.CreateEmptyArchive(f.staged, nullptr, {});
    Pck::PckMutableArchive plain = f.archives->OpenArchive(f.staged, {});
    EXPECT_EQ(plain.Version, 0x20002u);
    EXPECT_EQ(plain.Description, "Angelica File Package, Perfect World.");
    EXPECT_FALSE(plain.IsAesEncrypted);
    EXPECT_TRUE(plain.Entries.empty());
    plain.Dispose();
    EXPECT_THAT(info.StartingWith("PCK write start: "), testing::IsEmpty());
    EXPECT_THAT(f.keyRequests, testing::IsEmpty());

    const PckContainerEntry record = Folder::Record(/*aes=*/true);
    f.service.CreateEmptyArchive(f.staged, &record, {});
    Pck::PckMutableArchive encrypted = f.archives->OpenArchive(f.staged, {});
    EXPECT_EQ(encrypted.Description, "Test package");
    EXPECT_TRUE(encrypted.IsAesEncrypted);
    encrypted.Dispose();
    // The staged file stands for the live archive: its key is asked for by the live name.
    EXPECT_THAT(f.keyRequests, ElementsAre("interfaces.pck"));
    EXPECT_THAT(info.StartingWith("PCK write start: "),
                ElementsAre(HasSubstr(", mode=create-empty, path=" + f.staged.string() +
                                      ", isAesEncrypted=True, totalFiles=4, upserts=0, removals=0")));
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
        f.service.CreateEmptyArchive(f.staged, &record, {});
        if (!c.entries.empty()) {
            f.Fill(f.staged, c.entries);
        }
        LogRecorder info(LogLevel::Info);
        if (c.logged == nullptr) {
            try {
                f.service.ValidateWrittenArchive(f.staged, {});
                ADD_FAILURE() << c.name;
            } catch (const InvalidDataError& failure) {
                EXPECT_EQ(std::string(failure.what()),
                          "PCK .new archive validation failed before replacement: " + f.staged.string());
                EXPECT_THAT(DescribeChain(failure), testing::Contains(HasSubstr(" contains 0 files")));
            }
            continue;
        }
        f.service.ValidateWrittenArchive(f.staged, {});
        std::string expected = c.logged;
        expected.replace(expected.find("{}"), 2, f.staged.string());
        EXPECT_THAT(info.StartingWith("PCK .new validation "), ElementsAre(expected)) << c.name;
    }
}

TEST(PckRebuild, ValidationReportsDamageAndPassesOtherFailuresOn) {
    Folder f;
    const PckContainerEntry record = Folder::Record(/*aes=*/true);
    f.service.CreateEmptyArchive(f.staged, &record, {});
    f.Fill(f.staged, {"a", "b"});

    // An entry that does not decrypt is damage of the written archive.
    f.key[0] ^= 1;
    EXPECT_THROW(f.service.ValidateWrittenArchive(f.staged, {}), InvalidDataError);
    f.key[0] ^= 1;

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(f.service.ValidateWrittenArchive(f.staged, stop.get_token()), CancelledError);

    // A file that is not an archive at all fails in the opening, which is passed on as it is.
    Testing::WriteText(f.staged, "not an archive");
    try {
        f.service.ValidateWrittenArchive(f.staged, {});
        ADD_FAILURE();
    } catch (const InvalidDataError&) {
        ADD_FAILURE() << "the opening's failure was wrapped";
    } catch (const std::exception&) {
    }
}

}  // namespace
}  // namespace QuendaLauncher
