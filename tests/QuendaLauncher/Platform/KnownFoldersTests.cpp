#include "QuendaLauncher/Platform/KnownFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace QuendaLauncher::Platform {
namespace {
namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* current = std::getenv(name)) {
            previous_ = current;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

TEST(KnownFolders, FollowXdgAndTmpdirWhenAbsolute) {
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
    for (const char* unusable : {"relative/run", static_cast<const char*>(nullptr)}) {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(RuntimeDirectory(), fs::path("/scratch") / ("tarnesk-" + std::to_string(::geteuid())));
    }
}

TEST(KnownFolders, TestRootReplacesThemAllWhileItLives) {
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
        ScopedKnownFolderRoot unknown{fs::path()};
        EXPECT_TRUE(LocalApplicationData().empty());
        EXPECT_TRUE(UserConfigDirectory().empty());
        EXPECT_EQ(TempDirectory(), fs::path("/scratch"));
    }
    EXPECT_EQ(LocalApplicationData(), fs::path("/data/home"));
}

}  // namespace
}  // namespace QuendaLauncher::Platform
