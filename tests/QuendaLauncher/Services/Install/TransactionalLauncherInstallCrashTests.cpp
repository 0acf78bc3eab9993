// A real child process installs the launcher package over an older installation and is killed
// before each step of the install: a folder with ".installed" holds the complete old or the
// complete new installation, the recovery map names every file the install touched, and a new
// install then completes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "LauncherPackageFixture.h"
#include "QuendaLauncher/Services/Install/TransactionalLauncherInstall.h"
#include "QuendaLauncher/Shared/LauncherReplacementJournal.h"
#include "fixtures/StepKills.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::FileNames;
using Testing::InstalledTree;
using Testing::ReadText;
using Testing::TempDirectory;
using Tree = std::map<std::string, std::string>;

// The recovery maps left in the launcher folder's staging folders, as relative path -> backup.
std::vector<std::map<std::string, std::string>> RecoveryMaps(const fs::path& launcher) {
    std::vector<std::map<std::string, std::string>> maps;
    for (const std::string& name : FileNames(launcher)) {
        const fs::path map = launcher / name / "previous" / "recovery-map.json";
        if (!name.starts_with(".tarnesk-install-") || !fs::exists(map)) {
            continue;
        }
        std::map<std::string, std::string> files;
        const nlohmann::json document = nlohmann::json::parse(ReadText(map));
        for (const auto& file : document.at("files")) {
            files[file["relative_path"].get<std::string>()] =
                file["backup_file"].is_null() ? "" : file["backup_file"].get<std::string>();
        }
        maps.push_back(std::move(files));
    }
    return maps;
}

// "data\skin.cfg" as the tree names it.
std::string TreeName(const std::string& relativePath) {
    std::string name = relativePath;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// What the next start of the launcher does first: settle an update that a stopped updater left.
void NextStart(const fs::path& launcher) {
    RecoverInterruptedReplacement(launcher, [](const std::string&) {});
}

TEST(TransactionalLauncherInstallCrash, KilledAtEveryStepTheFolderIsInstalledOnlyWhenComplete) {
    TempDirectory work;
    const fs::path package = work / "package";
    const fs::path launcher = work / "launcher";
    Testing::WriteLauncherPackage(package);
    struct Start {
        const char* Name;
        bool Interrupted;  // an update stopped in its middle, over a stale backup of the executable
    };
    for (const Start start : {Start{"an older installation", false},
                              Start{"an older installation with an interrupted update", true}}) {
        SCOPED_TRACE(start.Name);
        const auto writeOld = [&] {
            fs::remove_all(launcher);
            Testing::WriteOlderInstallation(launcher);
            if (start.Interrupted) {
                Testing::WriteStaleBackup(launcher);
                Testing::WriteInterruptedUpdate(launcher);
            }
        };
        const auto arguments = [&](long stopAt) {
            return std::vector<std::string>{package.string(), launcher.string(), std::to_string(stopAt)};
        };

        // The old tree is what a start makes of the folder: the interrupted update undone.
        writeOld();
        NextStart(launcher);
        const Tree oldTree = InstalledTree(launcher);
        const Tree newTree = Testing::AfterInstall(oldTree);
        writeOld();
        const std::vector<std::string> steps =
            Testing::RunStepsToTheEnd("LauncherInstallChild", arguments(999999));
        NextStart(launcher);
        ASSERT_EQ(InstalledTree(launcher), newTree);
        ASSERT_THAT(steps,
                    testing::IsSupersetOf({"remove .installed", "replace lang\\en.txt", "final .installed"}));
        ASSERT_EQ(steps.back(), "done");
        const auto removal = std::find(steps.begin(), steps.end(), "remove .installed") - steps.begin();
        const auto final = std::find(steps.begin(), steps.end(), "final .installed") - steps.begin();

        for (long stopAt = 1; stopAt <= static_cast<long>(steps.size()); ++stopAt) {
            const long index = stopAt - 1;
            const std::string point = "before " + steps[index];
            writeOld();
            Testing::KillAtStop("LauncherInstallChild", arguments(stopAt), work / "install.stopped");
            NextStart(launcher);

            const Tree tree = InstalledTree(launcher);
            if (index <= removal) {
                EXPECT_EQ(tree, oldTree) << point;
            } else if (index > final) {
                EXPECT_EQ(tree, newTree) << point;
            } else {
                EXPECT_FALSE(fs::exists(launcher / ".installed")) << point;
                // The map names the marker and every file whose step began; everything else is old.
                std::set<std::string> mapped = {".installed"};
                for (long i = removal; i < index; ++i) {
                    if (steps[i].starts_with("map ")) {
                        mapped.insert(steps[i].substr(4));
                    }
                }
                const auto maps = RecoveryMaps(launcher);
                ASSERT_EQ(maps.size(), 1u) << point;
                std::set<std::string> listed;
                for (const auto& [file, backup] : maps.front()) {
                    listed.insert(file);
                    if (oldTree.contains(TreeName(file))) {
                        EXPECT_FALSE(backup.empty()) << point << ": " << file;
                    }
                }
                EXPECT_EQ(listed, mapped) << point;
                for (const auto& [name, content] : tree) {
                    const std::string file = name.ends_with(" mode") ? name.substr(0, name.size() - 5) : name;
                    const bool touched =
                        std::any_of(listed.begin(), listed.end(),
                                    [&](const std::string& entry) { return TreeName(entry) == file; });
                    if (!touched && !name.ends_with("/")) {
                        EXPECT_EQ(oldTree.at(name), content) << point << ": " << name;
                    }
                }
            }

            TransactionalLauncherInstall::Install(package, launcher);
            NextStart(launcher);
            EXPECT_EQ(InstalledTree(launcher), newTree) << "re-run " << point;
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher
