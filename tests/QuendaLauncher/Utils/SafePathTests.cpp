/*
 * Checks the functions that accept or refuse path text and content hashes before they are used.
 * ResolveUnderRoot joins a relative path to a root and throws InvalidDataError for text that could
 * leave the root or mean something special on Windows; NormalizeRelativePath and
 * CheckFileNameComponent refuse such text without needing a root. Two tables feed the accepting
 * and the refusing cases to parameterised tests. NormalizeContentHash takes hashes in either
 * letter case, while IsContentHash takes lower case only.
 */
#include "QuendaLauncher/Utils/SafePath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

struct AcceptedCase {
    std::string relative;
    fs::path expected;  // relative to the root
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const AcceptedCase& value, std::ostream* out) {
    *out << testing::PrintToString(value.relative);
}

class SafePathAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(SafePathAccepts, ResolvesBelowTheRoot) {
    const fs::path root = "/srv/game";
    EXPECT_EQ(ResolveUnderRoot(root, GetParam().relative), root / GetParam().expected);
}

// Many rows sit just beside a refused form: a..b has dots inside a name, com10 is no device name
// although com1 is, and a%20b is kept as written, not decoded to a space. A backslash counts as a
// separator, so ridazar\configs.pck ends up as ridazar/configs.pck.
INSTANTIATE_TEST_SUITE_P(Table, SafePathAccepts,
                         testing::Values(AcceptedCase{"a", "a"},
                                         AcceptedCase{"ridazar/data.pck", "ridazar/data.pck"},
                                         AcceptedCase{"ridazar\\configs.pck", "ridazar/configs.pck"},
                                         AcceptedCase{"a/b\\c/d.txt", "a/b/c/d.txt"},
                                         AcceptedCase{".hidden", ".hidden"}, AcceptedCase{"a%20b", "a%20b"},
                                         AcceptedCase{"a..b/c.", "a..b/c."},
                                         AcceptedCase{"with space", "with space"},
                                         AcceptedCase{"console/com10.txt", "console/com10.txt"},
                                         AcceptedCase{"данные/файл.txt", "данные/файл.txt"}));

class SafePathRejects : public testing::TestWithParam<std::string> {};

TEST_P(SafePathRejects, WithInvalidDataError) {
    EXPECT_THROW(ResolveUnderRoot("/srv/game", GetParam()), InvalidDataError) << BoundForMessage(GetParam());
}

// Covers absolute, drive and stream forms, empty or dot parts with either separator, control
// characters, names of dots and spaces only, percent-encoded dots, separators and NUL, and Windows
// device names in any case or with an extension. The explicit lengths keep embedded NULs:
// std::string("a\0b", 3) has three characters, while the bare literal would end after a.
INSTANTIATE_TEST_SUITE_P(Table, SafePathRejects,
                         testing::Values("", "/etc/passwd", "\\\\server\\share\\x", "\\x", "C:\\Windows\\x",
                                         "c:x", "a/C:/b", "data.pck:stream", "..", ".", "../x", "./a",
                                         "a/./b", "a/../b", "a/..", "a\\..\\..\\b", "a//b", "a/", "a\\",
                                         "a/\\b", std::string("a\0b", 3), std::string("\0", 1), "a\nb",
                                         "a\tb", "a\rb", "a\x1f", "a\x7f", "...", ".. ", "a/ ./b", "%2e%2e/x",
                                         "a/%2E%2e", "..%2fx", "a%5c..", "a%00b", "%2e", "CON", "a/nul.txt",
                                         "aux .dat/b", "Com1", "lpt9.log"));

TEST(SafePath, RejectionMessageBoundsTheOutsideText) {
    // Refused for its leading "..", but the point is the message: it must stay under 400
    // characters for an input of over 5000, and carry neither the newline nor the escape
    // character.
    const std::string hostile = "../" + std::string(5000, 'x') + "\n\x1b[31m";
    try {
        ResolveUnderRoot("/srv/game", hostile);
        FAIL() << "accepted " << hostile.substr(0, 20);
    } catch (const InvalidDataError& failure) {
        const std::string message = failure.what();
        EXPECT_LT(message.size(), 400u);
        EXPECT_EQ(message.find_first_of("\n\x1b"), std::string::npos);
    }
}

TEST(SafePath, RootFormsThatAreNotNormal) {
    EXPECT_EQ(ResolveUnderRoot("/srv/game/", "a/b"), fs::path("/srv/game/a/b"));
    // Only the relative part is checked; the root is joined as given. Paths compare element by
    // element, so a result folded to /srv/game/a would not be equal.
    EXPECT_EQ(ResolveUnderRoot("/srv/x/../game", "a"), fs::path("/srv/x/../game/a"));
    EXPECT_EQ(ResolveUnderRoot("relative/root", "a"), fs::path("relative/root/a"));
    EXPECT_EQ(ResolveUnderRoot("/", "a"), fs::path("/a"));
}

TEST(SafePath, NormalisedRelativeTextHasForwardSlashesAndNoRoot) {
    EXPECT_EQ(NormalizeRelativePath("ridazar\\configs.pck"), "ridazar/configs.pck");
    EXPECT_EQ(NormalizeRelativePath("a/b\\c"), "a/b/c");
    EXPECT_EQ(NormalizeRelativePath("file.txt"), "file.txt");
    // A parent step is refused even where it would stay inside the root; it is not simplified to
    // b.
    EXPECT_THROW(NormalizeRelativePath("a/../b"), InvalidDataError);
}

TEST(SafePath, FileNameComponentHasNoSeparator) {
    EXPECT_EQ(CheckFileNameComponent("2026-03-02-105"), "2026-03-02-105");
    // A separator is refused plain, as a backslash and as %2f. The length 2 keeps the NUL at the
    // end of the last entry.
    for (const std::string& bad :
         std::vector<std::string>{"", "a/b", "a\\b", "..", "x:y", "a%2fb", std::string("a\0", 2)}) {
        EXPECT_THROW(CheckFileNameComponent(bad), InvalidDataError) << BoundForMessage(bad);
    }
}

TEST(SafePath, ContentHashOfEitherCaseNormalisesToLowerCase) {
    const std::string lower = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    std::string upper = lower;
    for (char& c : upper) {
        // std::toupper is undefined for negative arguments other than EOF, which a plain char can
        // produce, hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(NormalizeContentHash(lower), lower);
    EXPECT_EQ(NormalizeContentHash(upper), lower);
    EXPECT_FALSE(IsContentHash(upper));
    // The last three entries are still 64 characters long ("../" plus 61, for example), so they
    // fail on their characters and not on their length.
    for (const std::string& bad :
         std::vector<std::string>{std::string(), "abcdef", lower + "0", " " + lower.substr(1),
                                  "g" + lower.substr(1), "../" + lower.substr(3)}) {
        EXPECT_FALSE(NormalizeContentHash(bad).has_value()) << bad;
    }
}

TEST(SafePath, ContentHashIsExactly64LowerCaseHexDigits) {
    const std::string valid = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(IsContentHash(valid));
    EXPECT_TRUE(IsContentHash(std::string(64, '0')));
    // Lengths 63 and 65 miss on both sides. The 64-character entries each hold one wrong kind of
    // character: upper-case E, g just after f, and / just before 0 in ASCII.
    for (const std::string& bad :
         {std::string(), valid.substr(1), valid + "0", std::string("E") + valid.substr(1),
          std::string("g") + valid.substr(1), valid.substr(0, 63) + "/", std::string("../") + valid.substr(3),
          valid.substr(0, 63) + std::string(1, '\0')}) {
        EXPECT_FALSE(IsContentHash(bad)) << BoundForMessage(bad);
    }
}

}  // namespace
}  // namespace QuendaLauncher
