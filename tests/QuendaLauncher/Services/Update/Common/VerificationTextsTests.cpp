/*
 * Checks the texts that name verified files and archives. A file inside an archive is shown
 * beneath its container's path, known archives get friendly names, and the largest containers are
 * summed up in one line. Expected sizes come from ByteSizeFormatter, so these tests do not fix how
 * sizes are worded.
 */
#include "QuendaLauncher/Services/Update/Common/VerificationTexts.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Utils/ByteSizeFormatter.h"

namespace QuendaLauncher {
namespace {

TEST(VerificationTexts, InnerFilesAreNamedThroughTheirContainer) {
    // The inner path starts with a separator, yet the joined path must hold a single slash at that
    // point.
    const FileHashInfo inner{"", "\\models\\a.ski", std::string("ridazar\\models.pck"), 12};
    EXPECT_EQ(VerificationTexts::GetVerificationScopePath(inner), "ridazar/models.pck");
    EXPECT_EQ(VerificationTexts::GetIntegrityDisplayPath(inner), "ridazar/models.pck/models/a.ski");
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(inner), "ridazar/models.pck/models/a.ski size=12");

    const FileHashInfo regular{"", "bin\\game.exe", std::nullopt, std::nullopt};
    EXPECT_EQ(VerificationTexts::GetVerificationScopePath(regular), "bin/game.exe");
    // With no container the sample keeps the path's backslash, unlike the scope path above, and
    // with no size it adds no size part.
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(regular), "bin\\game.exe");
    // An empty container string counts as no container, while a size of 0 is still a known size
    // and is printed.
    const FileHashInfo emptyContainer{"", "a/b.txt", std::string(), 0};
    EXPECT_EQ(VerificationTexts::FormatIntegritySample(emptyContainer), "a/b.txt size=0");
}

TEST(VerificationTexts, ArchivesHaveDisplayNamesIgnoringCase) {
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("Textures.PCK"), "Textures");
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("loddata.pck"), "Level of Detail");
    // A name without a friendly text keeps its extension.
    EXPECT_EQ(VerificationTexts::GetPckDisplayName("extra.pck"), "extra.pck");
}

TEST(VerificationTexts, LargestContainersByInnerCountKeepOrderOnTies) {
    std::vector<PckContainerEntry> containers;
    for (const auto& [path, inner] : std::vector<std::pair<std::string, int>>{{"ridazar\\a.pck", 1},
                                                                              {"ridazar/models.pck", 4},
                                                                              {"gfx.pck", 2},
                                                                              {"b.pck", 4},
                                                                              {"c.pck", 0},
                                                                              {"d.pck", 3},
                                                                              {"e.pck", 2}}) {
        PckContainerEntry container;
        container.path = path;
        container.archiveSize = 1000 * inner;
        container.files = std::vector<PckInnerFileEntry>(static_cast<std::size_t>(inner));
        containers.push_back(container);
    }
    const auto size = [](std::int64_t bytes) { return ByteSizeFormatter::Format(bytes); };
    // Sorted by inner count the list reads 4, 4, 3, 2, 2, and it stops at five, so the containers
    // with 1 and 0 files drop out. Ties keep input order: models.pck before b.pck, gfx.pck before
    // e.pck.
    EXPECT_EQ(VerificationTexts::FormatLargestContainers(containers),
              "Models: 4 inner, " + size(4000) + "; b.pck: 4 inner, " + size(4000) + "; d.pck: 3 inner, " +
                  size(3000) + "; Graphics: 2 inner, " + size(2000) + "; e.pck: 2 inner, " + size(2000));
    EXPECT_EQ(VerificationTexts::FormatLargestContainers({}), "");
}

}  // namespace
}  // namespace QuendaLauncher
