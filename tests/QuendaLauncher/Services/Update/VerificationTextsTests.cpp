/*
 * Pins the texts that name files in verification messages: the scope path, the display path, the
 * sample line and the archive display names.
 */
#include "QuendaLauncher/Services/Update/VerificationTexts.h"

#include <gtest/gtest.h>

namespace QuendaLauncher {
namespace {

TEST(VerificationTexts, InnerFilesAreNamedThroughTheirContainer) {
    const FileHashInfo inner{"", "\\models\\a.ski", std::string("ridazar\\models.pck"), 12};
    EXPECT_EQ(VerificationTexts::GetVerificationScopePath(inner), "ridazar/models.pck");
    EXPECT_EQ(VerificationTexts::GetIntegrityDisplayPath(inner), "ridazar/models.pck/models/a.ski");
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(inner), "ridazar/models.pck/models/a.ski size=12");

    const FileHashInfo regular{"", "bin\\game.exe", std::nullopt, std::nullopt};
    EXPECT_EQ(VerificationTexts::GetVerificationScopePath(regular), "bin/game.exe");
    // The sample keeps the backslash of a plain file's path, unlike the scope path above, and
    // leaves out a size that is not set.
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(regular), "bin\\game.exe");
    // An empty container name counts as no container, while a size of 0 is set and so is printed.
    const FileHashInfo emptyContainer{"", "a/b.txt", std::string(), 0};
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(emptyContainer), "a/b.txt size=0");
}

TEST(VerificationTexts, ArchivesHaveDisplayNamesIgnoringCase) {
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("Textures.PCK"), "Textures");
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("loddata.pck"), "Level of Detail");
    // An archive without a display name keeps its full file name.
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("extra.pck"), "extra.pck");
}

}  // namespace
}  // namespace QuendaLauncher
