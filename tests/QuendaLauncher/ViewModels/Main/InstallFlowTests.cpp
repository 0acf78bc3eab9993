// The main view's game install: what a folder already holds of a release, the flow over mocks of
// the engine for the branches a served release cannot reach, and whole installs over the real
// engine against a release nginx serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Update/IGameIntegrityService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using Tree = std::map<std::string, std::string>;

constexpr std::string_view DialogLead = "The installation did not finish.\n\n";

// Runs a flow of the view model to its end on the UI thread, closing each dialog it opens with OK;
// answers the state the view model was in when each dialog opened.
std::vector<LauncherState> RunAnswering(Task<> flow, RecordingDialogs& dialogs, const MainViewModel& model) {
    bool done = false;
    std::exception_ptr failure;
    std::vector<LauncherState> states;
    std::move(flow).Start([&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    EXPECT_TRUE(ProcessEventsUntil(
        [&] {
            while (dialogs.OpenCount() > 0) {
                states.push_back(model.State());
                dialogs.Close();
            }
            return done;
        },
        60s));
    if (failure) {
        std::rethrow_exception(failure);
    }
    return states;
}

std::vector<std::string> DialogTexts(const RecordingDialogs& dialogs) {
    std::vector<std::string> texts;
    for (const RecordingDialogs::Shown& shown : dialogs.Dialogs) {
        texts.push_back(shown.Request.Message);
    }
    return texts;
}

// Records each shortcut request.
struct ShortcutRequests {
    std::vector<std::pair<std::string, std::string>> Requests;
    GameShortcutCreator Creator() {
        return [this](const std::string& executable, const std::string& profile) {
            Requests.emplace_back(executable, profile);
        };
    }
};

FileEntry File(std::string path, std::int64_t size, std::string hash = "") {
    FileEntry file;
    file.path = std::move(path);
    file.size = size;
    file.hash = hash.empty() ? "h-" + *file.path : hash;
    return file;
}

PckContainerEntry Archive(std::string path, std::int64_t archiveSize) {
    PckContainerEntry container;
    container.path = std::move(path);
    container.archiveSize = archiveSize;
    container.archiveHash = "a-" + *container.path;
    return container;
}

ChunkManifest Release(std::vector<FileEntry> files, std::vector<PckContainerEntry> containers = {}) {
    ChunkManifest manifest;
    manifest.version = 7;
    manifest.buildId = "b7";
    manifest.totalFiles = static_cast<std::int32_t>(files.size() + containers.size());
    for (const FileEntry& file : files) {
        manifest.totalSize += file.size;
    }
    manifest.files = std::move(files);
    manifest.pckContainers = std::move(containers);
    return manifest;
}

// --- What a folder already holds ---

TEST(InstallFolderContents, OnlyEntriesOtherThanTheLaunchersOwnCountAsClientFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "dir/" makes a folder
        bool existing;
    } cases[] = {
        {"a folder that is not there", {}, false},
        {"an empty folder", {""}, false},
        {"the launcher's own entries in any case", {".CACHE/", "Game.Manifest"}, false},
        {"the launcher's cache folder holding files", {".cache/hashes.db"}, false},
        {"a file of the client", {"game.manifest", "readme.txt"}, true},
        {"a folder of the client", {".cache/", "data/"}, true},
        {"a name that only begins like the launcher's", {"game.manifest.old"}, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDirectory temp;
        const fs::path folder = temp / "game";
        for (const std::string& entry : test.files) {
            if (entry.empty() || entry.ends_with('/')) {
                fs::create_directories(folder / entry);
            } else {
                WriteText(folder / entry, "x");
            }
        }
        EXPECT_EQ(MainViewModel::HasExistingClientFiles(folder), test.existing);
    }
}

TEST(InstallFolderContents, CoverageAndTheQuickCheckMeasureEachEntryBySize) {
    const ChunkManifest release = Release({File("a.bin", 3), File("sub/b.bin", 4), File("../outside.bin", 2)},
                                          {Archive("data/m.pck", 10)});
    const FileHashInfo a{"h-a.bin", "a.bin", std::nullopt, 3};
    const FileHashInfo b{"h-sub/b.bin", "sub/b.bin", std::nullopt, 4};
    const FileHashInfo outside{"h-../outside.bin", "../outside.bin", std::nullopt, 2};
    const FileHashInfo archive{"a-data/m.pck", "data/m.pck", std::nullopt, 10};
    struct Case {
        const char* name;
        std::map<std::string, std::size_t> files;  // path -> length; none: no folder
        double coverage;
        std::vector<FileHashInfo> mismatches;
    } cases[] = {
        {"no folder", {}, 0.0, {a, b, outside, archive}},
        {"an empty folder", {{"", 0}}, 0.0, {a, b, outside, archive}},
        {"every size right, the archive in one file",
         {{"a.bin", 3}, {"sub/b.bin", 4}, {"data/m.pck", 10}},
         0.75,
         {outside}},
        {"an archive split otherwise between its two files",
         {{"a.bin", 3}, {"sub/b.bin", 4}, {"data/m.pck", 2}, {"data/m.pkx", 8}},
         0.75,
         {outside}},
        {"wrong sizes are present but fail",
         {{"a.bin", 2}, {"sub/b.bin", 5}, {"data/m.pck", 10}, {"data/m.pkx", 1}},
         0.75,
         {a, b, outside, archive}},
        {"a .pkx without its .pck", {{"data/m.pkx", 10}}, 0.0, {a, b, outside, archive}},
        {"a file outside the folder is not counted",
         {{"../outside.bin", 2}, {"a.bin", 3}},
         0.25,
         {b, outside, archive}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempDirectory temp;
        const fs::path folder = temp / "game";
        for (const auto& [path, length] : test.files) {
            if (path.empty()) {
                fs::create_directories(folder);
            } else {
                WriteText(folder / path, std::string(length, 'x'));
            }
        }
        EXPECT_DOUBLE_EQ(MainViewModel::ComputeManifestCoverage(release, folder), test.coverage);
        EXPECT_EQ(MainViewModel::QuickCheckAgainstManifest(release, folder), test.mismatches);
    }
    TempDirectory temp;
    fs::create_directories(temp / "game");
    EXPECT_EQ(MainViewModel::ComputeManifestCoverage(ChunkManifest{}, temp / "game"), 0.0);
    EXPECT_EQ(MainViewModel::TryGetFileLength(temp / "game"), std::nullopt);
    EXPECT_EQ(MainViewModel::TryGetFileLength(temp / "none"), std::nullopt);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
