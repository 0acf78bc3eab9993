/*
 * Tables of texts fix how launcher versions are recognised, compared and formatted, including
 * texts that look like versions but do not parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"

namespace QuendaLauncher::Testing {
namespace {

using V = LauncherVersionText;

TEST(LauncherVersionTextTest, VersionLikeTexts) {
    // The text must begin with a digit and have 1 to 50 characters, with no space, slash or
    // non-ASCII byte. 1.0.x passes, so a text accepted here may still fail to parse.
    const struct {
        std::string Text;
        bool Like;
    } cases[] = {
        {"1.0.25", true},
        {"1.0.25+b7", true},
        {"2.1-beta_3", true},
        {"1.0.x", true},
        {std::string(50, '1'), true},
        {std::string(51, '1'), false},
        {"", false},
        {"v1.0", false},
        {"1.0 ", false},
        {"1.0/../x", false},
        {"1.0.25\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V::IsVersionLike(c.Text), c.Like) << c.Text;
    }
}

TEST(LauncherVersionTextTest, ComparesVersionsNumericallyAndUnparsableTextsByBytes) {
    // A missing component ranks below zero, so 1.2.0 is newer than 1.2, and what follows a plus
    // sign is ignored. Five components do not parse, so 1.2.3.4.5 wins as the longer string.
    const struct {
        std::string A, B;
        bool Newer;
    } cases[] = {
        {"1.0.26", "1.0.25", true},
        {"1.0.24", "1.0.25", false},
        {"1.0.25", "1.0.25", false},
        {"1.0.10", "1.0.9", true},
        {"1.2.0", "1.2", true},
        {"1.2", "1.2.0", false},
        {"2", "1.9.9.9", true},
        {"1.0.25.1", "1.0.25", true},
        {"1.0.26+b1", "1.0.26+b9", false},
        {"1.0.26-rc1", "1.0.25", true},
        // Texts that do not parse compare as strings: "x" sorts after "2".
        {"1.0.x", "1.0.25", true},
        {"1.0.25", "1.0.x", false},
        {"1.2.3.4.5", "1.2.3.4", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V::IsNewerVersion(c.A, c.B), c.Newer) << c.A << " vs " << c.B;
    }
}

TEST(LauncherVersionTextTest, FormatsThreeComponentsAndKeepsWhatDoesNotParse) {
    const struct {
        std::string Text, Formatted;
    } cases[] = {
        {"2.1", "2.1.0"},   {"1.0.25.7", "1.0.25"}, {"1.0.25+b7", "1.0.25"}, {"3", "3.0.0"},
        {"1.0.x", "1.0.x"}, {"1..2", "1..2"},       {"-1.0", "-1.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V::FormatVersion(c.Text), c.Formatted) << c.Text;
    }
    // FormatVersion hands back a text it cannot parse, while ParseVersion throws, so its callers
    // must be ready for that.
    EXPECT_THROW(V::ParseVersion("1.a"), InvalidDataError);
}

}  // namespace
}  // namespace QuendaLauncher::Testing
