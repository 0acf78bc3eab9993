/*
 * Checks where the per-user folders are found, from environment variables, from fallbacks and
 * under a test root, and which folders count as protected. Each test sets the variables through
 * scoped objects, so the order of their scopes decides which value a lookup sees. An inner block
 * can thus try other settings while the outer ones stay in force.
 */
#include "QuendaLauncher/Platform/KnownFolders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/ScopedEnvironment.h"

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;

using Testing::ScopedEnvironment;

TEST(KnownFolders, FollowXdgAndTmpdirWhenAbsolute) {
    // The second block falls back to folders below HOME, so it is set for the whole test.
    ScopedEnvironment home("HOME", "/home/player");
    {
        ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
        ScopedEnvironment config("XDG_CONFIG_HOME", "/config/home");
        ScopedEnvironment temp("TMPDIR", "/scratch");
        EXPECT_EQ(LocalApplicationData(), fs::path("/data/home"));
        EXPECT_EQ(UserConfigDirectory(), fs::path("/config/home"));
        EXPECT_EQ(TempDirectory(), fs::path("/scratch"));
    }
    {
        // Relative values are ignored, as the XDG rules say.
        ScopedEnvironment data("XDG_DATA_HOME", "relative/data");
        ScopedEnvironment config("XDG_CONFIG_HOME", "relative/config");
        ScopedEnvironment temp("TMPDIR", "relative/tmp");
        EXPECT_EQ(LocalApplicationData(), fs::path("/home/player/.local/share"));
        EXPECT_EQ(UserConfigDirectory(), fs::path("/home/player/.config"));
        EXPECT_EQ(TempDirectory(), fs::path("/tmp"));
    }
}

TEST(KnownFolders, RuntimeFolderIsTheSessionsOrOneOfTheUsersOwnInTemp) {
    ScopedEnvironment temp("TMPDIR", "/scratch");
    {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1000");
        EXPECT_EQ(RuntimeDirectory(), fs::path("/run/user/1000"));
    }
    // A braced list needs one element type, so the null has to be cast to match the string
    // literal.
    for (const char* unusable : {"relative/run", static_cast<const char*>(nullptr)}) {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", unusable);
        // The effective user id in the name keeps users who share a temp folder apart: user 1000
        // gets /scratch/tarnesk-1000.
        EXPECT_EQ(RuntimeDirectory(), fs::path("/scratch") / ("tarnesk-" + std::to_string(::geteuid())));
    }
}

TEST(KnownFolders, TestRootReplacesThemAllWhileItLives) {
    // These are set so that the test root has something to win over, and something to give way to
    // when it ends.
    ScopedEnvironment data("XDG_DATA_HOME", "/data/home");
    ScopedEnvironment temp("TMPDIR", "/scratch");
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    {
        ScopedKnownFolderRoot root("/test/root");
        EXPECT_EQ(LocalApplicationData(), fs::path("/test/root/local"));
        EXPECT_EQ(UserConfigDirectory(), fs::path("/test/root/config"));
        EXPECT_EQ(TempDirectory(), fs::path("/test/root/temp"));
        EXPECT_EQ(RuntimeDirectory(), fs::path("/test/root/runtime"));
    }
    {
        // Braces are needed here, since round brackets would declare a function. An empty root
        // leaves the data and config folders empty, while the temp folder still comes from TMPDIR.
        ScopedKnownFolderRoot unknown{fs::path()};
        EXPECT_TRUE(LocalApplicationData().empty());
        EXPECT_TRUE(UserConfigDirectory().empty());
        EXPECT_EQ(TempDirectory(), fs::path("/scratch"));
    }
    EXPECT_EQ(LocalApplicationData(), fs::path("/data/home"));
}

TEST(KnownFolders, ProtectedFoldersAreTheSystemsWithContentsAndTheUsersOwn) {
    const auto paths = [] {
        std::vector<std::string> paths;
        for (const ProtectedFolder& folder : ProtectedFolders()) {
            paths.push_back(folder.Path.string() + (folder.WithContents ? " with contents" : ""));
        }
        return paths;
    };
    // The trailing slash must not show up in the result, because the expected entries have none.
    ScopedEnvironment home("HOME", "/home/player/");
    // Only a superset is asked for, so the list may hold more. Entries without the suffix, such as
    // /opt, have WithContents unset.
    EXPECT_THAT(paths(),
                testing::IsSupersetOf({"/usr with contents", "/etc with contents", "/opt", "/home/player",
                                       "/home/player/Desktop", "/home/player/Documents"}));
}

}  // namespace
}  // namespace QuendaLauncher::Platform
