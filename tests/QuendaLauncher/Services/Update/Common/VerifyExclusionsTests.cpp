/*
 * Checks which client-relative paths a verification skips. Matching ignores case, takes either
 * slash and tolerates blanks around path parts. The answer depends on the path alone, except for
 * userdata/project.ini, which is skipped only when it exists in the given client folder.
 */
#include "QuendaLauncher/Services/Update/Common/VerifyExclusions.h"

#include <gtest/gtest.h>

#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

using Testing::TempDirectory;
using Testing::WriteText;

TEST(VerifyExclusions, PlayerAndWorkingFilesAreNeverChecked) {
    for (const char* path :
         {"data/userdata/Msg/chat.log", "logs/x.txt", "a/TEMP/b", "userdata/accounts.txt",
          "userdata\\GMLog\\1.txt", "USERDATA/Cache/a/b.bin", ".next/objects/ab", "tk-diagnostics/run.json",
          "userdata/currentserver.ini", "UserData\\Server\\ServerList.txt", " userdata / sysinfo.ini "}) {
        EXPECT_TRUE(IsVerifyExcluded(path, std::nullopt)) << path;
    }
    // Near misses: an excluded file name used as a folder or found elsewhere, and a folder that
    // merely begins with "temp".
    for (const char* path :
         {"userdata/accounts.txt/x", "data/accounts.txt", "userdata", "userdata/server/other.dat",
          "temporary/a.txt", "ridazar/models.pck", "userdata/project.ini"}) {
        EXPECT_FALSE(IsVerifyExcluded(path, std::nullopt)) << path;
    }
}

TEST(VerifyExclusions, ProjectIniOnlyOnceTheClientHasWrittenIt) {
    TempDirectory client;
    EXPECT_FALSE(IsVerifyExcluded("userdata/project.ini", client.Path()));
    WriteText(client / "userdata" / "project.ini", "[project]\n");
    EXPECT_TRUE(IsVerifyExcluded("UserData\\Project.ini", client.Path()));
    // The file exists by now, but without a client folder it cannot be looked up, so it stays
    // checked.
    EXPECT_FALSE(IsVerifyExcluded("userdata/project.ini", std::nullopt));
}

}  // namespace
}  // namespace QuendaLauncher
