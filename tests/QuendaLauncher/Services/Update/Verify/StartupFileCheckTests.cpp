// The check before a launch over a published release: which damage it finds in the key files, the
// key archives and the start-up inner file of the configuration archive, and in which order.

#include "QuendaLauncher/Services/Update/Verify/StartupFileCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/Pck/PckPatchService.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Update/TestEngine.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The seed changes only the content of the shop file; its length stays 700 and the second entry
// stays the same. Two archives built with different seeds can thus be told apart only by reading
// that entry.
PckFixtures::FixtureArchive ConfigArchive(std::uint32_t shopSeed) {
    PckFixtures::FixtureArchive archive;
    archive.Entries.push_back({"configs\\qshopitem.ini", PckFixtures::Noise(700, shopSeed)});
    archive.Entries.push_back({"configs\\other.ini", PckFixtures::Noise(150, 2)});
    return archive;
}

// A release with two key client files, a file that is no key file, a client executable, the
// configuration archive (under the name given) and one more key archive, installed by copying its
// content; the engine over the installed copy.
class StartupBed {
public:
    // configName is used both for the file on disk and in the manifest, so a test can release the
    // archive under another letter case.
    explicit StartupBed(const std::string& configName = "configs.pck") : configName_(configName) {
        fs::create_directories(Content() / "data");
        fs::create_directories(Content() / "bin");
        PckFixtures::WriteFile(Content() / "data" / "tasks.data", PckFixtures::Noise(500, 3));
        PckFixtures::WriteFile(Content() / "ridazarskill.dll", PckFixtures::Noise(300, 4));
        PckFixtures::WriteFile(Content() / "bin" / "notes.txt", PckFixtures::Noise(200, 5));
        PckFixtures::WriteFile(Content() / "launch.exe", PckFixtures::Noise(400, 6));
        PckFixtures::WriteArchive(Content() / configName_, ConfigArchive(1));
        PckFixtures::WriteArchive(Content() / "models.pck",
                                  {.Entries = {{"m\\a.mdl", PckFixtures::Noise(90, 7)}}});
        ReleaseOptions options;
        options.Version = 3;
        manifest_ = ReleasePublisher(folder_ / "site" / "_game").Publish(Content(), options).Manifest;
        // Copied after publishing, so the manifest describes the client exactly until a test
        // damages it.
        fs::copy(Content(), Client(), fs::copy_options::recursive);

        GameUpdateServiceOptions engineOptions;
        engineOptions.GameDirectory = Client();
        engineOptions.VerifyDirectory = folder_ / "verify";
        engine_ = std::make_unique<GameUpdateService>(
            nullptr, nullptr,
            std::make_shared<PckPatchService>(std::make_shared<Pck::PckArchiveService>(), clock_,
                                              Pck::PckContentKeyProvider{}, "unknown"),
            Pck::PckContentKeyProvider{}, nullptr, clock_, TestPayloadFetchPool(), engineOptions);
    }

    fs::path Content() const { return folder_ / "content"; }
    fs::path Client() const { return folder_ / "client"; }
    const std::string& ConfigName() const { return configName_; }

    // Looks up by the exact path in the manifest and throws if there is none, so a wrong path in a
    // test does not pass as an empty expectation.
    const FileEntry& File(std::string_view path) const {
        for (const FileEntry& file : Json::Items(manifest_.files)) {
            if (file.path == path) {
                return file;
            }
        }
        throw std::logic_error("not in the release: " + std::string(path));
    }
    // The comparison is case-sensitive: a bed built with Configs.PCK has to be asked for that
    // spelling.
    const PckContainerEntry& Archive(std::string_view path) const {
        for (const PckContainerEntry& container : Json::Items(manifest_.pckContainers)) {
            if (container.Path() == path) {
                return container;
            }
        }
        throw std::logic_error("not in the release: " + std::string(path));
    }
    // The expected mismatch for the start-up entry, tied to the archive under the name this bed
    // released it with. Inner paths are matched in their backslash form.
    FileHashInfo ShopFile() const {
        for (const PckInnerFileEntry& file : Archive(configName_).Files()) {
            if (file.InnerPath() == "configs\\qshopitem.ini") {
                return FileHashInfo::From(file, configName_);
            }
        }
        throw std::logic_error("no shop file");
    }

    // Without an executable entry, the client executable takes no part in the check, even if it is
    // missing.
    std::vector<FileHashInfo> Check(const FileEntry* executable = nullptr, std::stop_token token = {}) {
        return engine_->VerifyStartupFiles(Client(), manifest_, executable, token);
    }

    // Declared first and therefore destroyed last, after the engine that works in this folder.
    TempDirectory folder_;
    std::string configName_;
    ChunkManifest manifest_;
    ManualClock clock_;
    std::unique_ptr<GameUpdateService> engine_;
};

TEST(StartupFileCheck, FindsDamageOfKeyFilesKeyArchivesAndTheStartupEntry) {
    // warned says whether the run must log that the configuration archive could not be opened; it
    // is expected exactly once then, and otherwise not at all.
    struct Case {
        const char* name;
        std::string configName;
        std::function<void(StartupBed&)> damage;
        std::function<std::vector<FileHashInfo>(const StartupBed&)> expected;
        bool warned = false;
    };
    const auto nothing = [](const StartupBed&) { return std::vector<FileHashInfo>{}; };
    // Returns a function instead of the entry itself, because the entry comes from a bed's
    // manifest and no bed exists while the table is built. The path is captured by value since the
    // parameter is gone by the time the function runs.
    const auto file = [](std::string path) {
        return [path](const StartupBed& bed) { return std::vector{FileHashInfo::From(bed.File(path))}; };
    };
    const auto archive = [](std::string path) {
        return [path](const StartupBed& bed) { return std::vector{FileHashInfo::From(bed.Archive(path))}; };
    };
    const auto shopFile = [](const StartupBed& bed) { return std::vector{bed.ShopFile()}; };
    const auto rewriteShopFile = [](StartupBed& bed) {
        // Seed 99 instead of 1 gives the shop file other content of the same 700 bytes, so this
        // case passes only if the entry's content is checked and not just its size.
        PckFixtures::WriteArchive(bed.Client() / bed.ConfigName(), ConfigArchive(99));
    };
    const Case cases[] = {
        {"sound install", "configs.pck", [](StartupBed&) {}, nothing},
        {"key file of another size", "configs.pck",
         [](StartupBed& bed) {
             // 499 bytes where the release has 500.
             PckFixtures::WriteFile(bed.Client() / "data/tasks.data", PckFixtures::Noise(499, 3));
         },
         file("data/tasks.data")},
        {"key file missing", "configs.pck",
         [](StartupBed& bed) { fs::remove(bed.Client() / "ridazarskill.dll"); }, file("ridazarskill.dll")},
        // Sizes only: a same-size key file and any file that is no key file pass.
        {"same-size key file and other files", "configs.pck",
         [](StartupBed& bed) {
             // Still 500 bytes, so the size check has nothing to report although the content
             // differs.
             PckFixtures::WriteFile(bed.Client() / "data/tasks.data", PckFixtures::Noise(500, 30));
             PckFixtures::WriteFile(bed.Client() / "bin/notes.txt", PckFixtures::Noise(2, 5));
             // Goes unreported because Check is called without the executable's entry.
             fs::remove(bed.Client() / "launch.exe");
         },
         nothing},
        {"key archive empty", "configs.pck",
         [](StartupBed& bed) { fs::resize_file(bed.Client() / "models.pck", 0); }, archive("models.pck")},
        // Listed once by the key-archive check; the entry inside is not looked for.
        {"configuration archive missing", "configs.pck",
         [](StartupBed& bed) { fs::remove(bed.Client() / "configs.pck"); }, archive("configs.pck")},
        {"start-up entry damaged", "configs.pck", rewriteShopFile, shopFile},
        {"start-up entry damaged, archive named in other letter case", "Configs.PCK", rewriteShopFile,
         shopFile},
        {"configuration archive unreadable", "configs.pck",
         [](StartupBed& bed) {
             // These 64 bytes are present and not empty, so the damage shows only when the archive
             // is opened. The whole archive is then reported, along with the warning.
             PckFixtures::WriteFile(bed.Client() / "configs.pck", PckFixtures::Noise(64, 8));
         },
         archive("configs.pck"), true},
        // Key files first, then what the archive check found.
        {"key file and start-up entry", "configs.pck",
         [&](StartupBed& bed) {
             // The archive is damaged first and the key file second, so the expected order cannot
             // come from the order of the damage.
             rewriteShopFile(bed);
             fs::remove(bed.Client() / "data/tasks.data");
         },
         [](const StartupBed& bed) {
             return std::vector{FileHashInfo::From(bed.File("data/tasks.data")), bed.ShopFile()};
         }},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case gets its own release and client, so no damage carries over to the next one.
        StartupBed bed(entry.configName);
        entry.damage(bed);
        LogRecorder log(LogLevel::Warning);
        // ElementsAreArray compares position by position, which makes the order of the findings
        // part of the expectation.
        EXPECT_THAT(bed.Check(), ElementsAreArray(entry.expected(bed)));
        const auto warnings = log.StartingWith("Startup archive could not be opened: configs.pck (");
        EXPECT_EQ(warnings.size(), entry.warned ? 1u : 0u);
    }
}

TEST(StartupFileCheck, TheExecutableEntryIsCheckedBySizeWhenGiven) {
    StartupBed bed;
    // One byte more than the 400 of the release.
    PckFixtures::WriteFile(bed.Client() / "launch.exe", PckFixtures::Noise(401, 6));
    const FileEntry& executable = bed.File("launch.exe");
    EXPECT_THAT(bed.Check(&executable), ElementsAreArray({FileHashInfo::From(executable)}));
    // The same damaged executable passes when its entry is not handed in.
    EXPECT_THAT(bed.Check(nullptr), IsEmpty());

    std::stop_source stop;
    // The stop is requested before the call, so the check has to throw and not return the mismatch
    // it would otherwise find.
    stop.request_stop();
    EXPECT_THROW(bed.Check(&executable, stop.get_token()), CancelledError);
}

TEST(StartupFileCheck, KeyFilesAreKnownInEitherSeparatorAndAnyCase) {
    // Separators, letter case and a leading separator make no difference to the match.
    for (const char* path :
         {"data/tasks.data", "DATA\\Tasks.Data", "\\ridazarskill.dll", "MAPS/world/WORLD_targets.txt"}) {
        EXPECT_TRUE(ClientIdentityGuard::IsKeyClientFile(path)) << path;
    }
    // The whole path has to match: an added suffix or another folder makes it a different file,
    // and a key archive is not a key client file.
    for (const char* path : {"data/tasks.data.bak", "bin/ridazarskill.dll", "configs.pck"}) {
        EXPECT_FALSE(ClientIdentityGuard::IsKeyClientFile(path)) << path;
    }
    for (const char* path : {"configs.pck", "HELP\\script.pck", "help/Script.PCK"}) {
        EXPECT_TRUE(ClientIdentityGuard::IsKeyArchive(path)) << path;
    }
    // This name counts only inside the help folder, as in the loop above.
    EXPECT_FALSE(ClientIdentityGuard::IsKeyArchive("script.pck"));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
