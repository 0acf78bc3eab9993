/*
 * Checks that a path comes back absolute and with its links resolved, even when its last parts do
 * not exist. The tests build small trees with links in a temporary folder and compare the result
 * with paths put together from the canonical form of that folder. One test works on relative, root
 * and empty paths instead, and the last sets the plain form beside the checked one, which throws
 * where a link loop stops the resolving.
 */
#include "QuendaLauncher/Platform/FinalPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;
using Testing::TempDirectory;
using Testing::WriteText;

TEST(FinalPath, ResolvesLinksInTheNearestExistingAncestorAndKeepsTheRest) {
    TempDirectory temp;
    const fs::path t = temp.Path();
    fs::create_directories(t / "real");
    WriteText(t / "real" / "file", "x");
    fs::create_directory_symlink(t / "real", t / "link");
    fs::create_directory_symlink("real", t / "relative");
    fs::create_directory_symlink(t / "link", t / "chain");
    // The target is never made, so the link itself exists but leads nowhere, and the result keeps
    // the link's own name.
    fs::create_symlink(t / "nowhere", t / "dangling");
    // The temporary folder may itself lie behind a link, so expected paths must start from its
    // canonical form.
    const fs::path r = fs::canonical(t);

    struct Case {
        std::string input;
        fs::path expected;
    };
    // For "link/missing/deeper" the nearest existing part is "link", which becomes r/real; the two
    // missing names are then added unchanged.
    const std::vector<Case> cases = {
        {"real", r / "real"},
        {"real/", r / "real"},
        {"./real/../real/.", r / "real"},
        {"link", r / "real"},
        {"link/", r / "real"},
        {"link/file", r / "real" / "file"},
        {"link/missing/deeper", r / "real" / "missing" / "deeper"},
        {"relative/file", r / "real" / "file"},
        {"chain/new", r / "real" / "new"},
        // ".." folds before links are followed, as Windows paths do.
        {"link/../other", r / "other"},
        {"dangling/below", r / "dangling" / "below"},
        {"real/file/below", r / "real" / "file" / "below"},
        {"missing//twice/", r / "missing" / "twice"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(FinalPath(t / item.input), item.expected) << item.input;
    }
}

TEST(FinalPath, MakesRelativePathsAbsoluteAndLeavesTheRootAndEmptyAlone) {
    // The folder does not exist, so only the working directory in front of it can be made
    // canonical.
    EXPECT_EQ(FinalPath("no-such-folder/x"), fs::canonical(fs::current_path()) / "no-such-folder" / "x");
    EXPECT_EQ(FinalPath("/"), fs::path("/"));
    EXPECT_EQ(FinalPath("/.."), fs::path("/"));
    EXPECT_EQ(FinalPath(""), fs::path());
}

TEST(FinalPath, TwoSpellingsOfOneFolderCompareEqual) {
    TempDirectory temp;
    fs::create_directories(temp / "games" / "client");
    fs::create_directory_symlink(temp / "games", temp / "shortcut");
    EXPECT_EQ(FinalPath(temp / "shortcut" / "client"), FinalPath(temp / "games" / "client" / "."));
    EXPECT_NE(FinalPath(temp / "shortcut" / "client"), FinalPath(temp / "games" / "other"));
}

TEST(FinalPath, OnlyTheCheckedFormRefusesAPartThatExistsButCannotBeResolved) {
    TempDirectory temp;
    fs::create_directories(temp / "real");
    // Each link points at the other, so following either one never ends at a file or folder.
    fs::create_symlink(temp / "loop-b", temp / "loop-a");
    fs::create_symlink(temp / "loop-a", temp / "loop-b");
    const fs::path r = fs::canonical(temp.Path());

    EXPECT_EQ(FinalPath(temp / "loop-a" / "x"), r / "loop-a" / "x");
    EXPECT_THROW(CheckedFinalPath(temp / "loop-a" / "x"), IoError);
    // Missing parts and a file in the middle are passed over by both.
    EXPECT_EQ(CheckedFinalPath(temp / "real" / "missing" / "x"), r / "real" / "missing" / "x");
    WriteText(temp / "real" / "file", "x");
    EXPECT_EQ(CheckedFinalPath(temp / "real" / "file" / "x"), r / "real" / "file" / "x");
}

}  // namespace
}  // namespace QuendaLauncher::Platform
