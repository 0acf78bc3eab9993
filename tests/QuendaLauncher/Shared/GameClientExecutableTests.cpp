/*
 * Checks that a game folder counts as holding the client when the executable is a regular file
 * directly in it or in its bin32 subfolder, and that a folder that does not exist gives false
 * rather than a failure.
 */
#include "QuendaLauncher/Shared/GameClientExecutable.h"

#include <gtest/gtest.h>

#include "tests/fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using Testing::TempDirectory;
using Testing::WriteText;

TEST(GameClientExecutable, FoundAsAFileDirectlyOrInBin32) {
    TempDirectory root;
    const auto direct = root.Path() / "direct";
    const auto nested = root.Path() / "nested";
    const auto folderOnly = root.Path() / "folder";
    WriteText(direct / "ZorazedIviduz.exe", "MZ");
    WriteText(nested / "bin32" / "ZorazedIviduz.exe", "MZ");
    // A directory that bears the executable's name must not pass, so a check for mere existence of
    // the path would not be enough.
    std::filesystem::create_directories(folderOnly / "ZorazedIviduz.exe");
    EXPECT_TRUE(GameClientExecutable::Exists(direct));
    EXPECT_TRUE(GameClientExecutable::Exists(nested));
    EXPECT_FALSE(GameClientExecutable::Exists(folderOnly));
    EXPECT_FALSE(GameClientExecutable::Exists(root.Path() / "missing"));
}

}  // namespace
}  // namespace QuendaLauncher
