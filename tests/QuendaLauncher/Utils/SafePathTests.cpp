#include "QuendaLauncher/Utils/SafePath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "QuendaLauncher/Utils/Failures.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

struct AcceptedCase {
    std::string relative;
    fs::path expected;  // relative to the root
};

void PrintTo(const AcceptedCase& value, std::ostream* out) {
    *out << testing::PrintToString(value.relative);
}

class SafePathAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(SafePathAccepts, ResolvesBelowTheRoot) {
    const fs::path root = "/srv/game";
    EXPECT_EQ(ResolveUnderRoot(root, GetParam().relative), root / GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SafePathAccepts,
                         testing::Values(AcceptedCase{"a", "a"},
                                         AcceptedCase{"element/data.pck", "element/data.pck"},
                                         AcceptedCase{"element\\configs.pck", "element/configs.pck"},
                                         AcceptedCase{"a/b\\c/d.txt", "a/b/c/d.txt"},
                                         AcceptedCase{".hidden", ".hidden"}, AcceptedCase{"...", "..."},
                                         AcceptedCase{"a..b/c.", "a..b/c."},
                                         AcceptedCase{"with space", "with space"},
                                         AcceptedCase{"данные/файл.txt", "данные/файл.txt"}));

class SafePathRejects : public testing::TestWithParam<std::string> {};

TEST_P(SafePathRejects, WithInvalidDataError) {
    EXPECT_THROW(ResolveUnderRoot("/srv/game", GetParam()), InvalidDataError) << BoundForMessage(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SafePathRejects,
                         testing::Values("", "/etc/passwd", "\\\\server\\share\\x", "\\x", "C:\\Windows\\x",
                                         "c:x", "a/C:/b", "data.pck:stream", "..", ".", "../x", "./a",
                                         "a/./b", "a/../b", "a/..", "a\\..\\..\\b", "a//b", "a/", "a\\",
                                         "a/\\b", std::string("a\0b", 3), std::string("\0", 1), "a\nb",
                                         "a\tb", "a\rb", "a\x1f", "a\x7f"));

TEST(SafePath, RejectionMessageBoundsTheOutsideText) {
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
    EXPECT_EQ(ResolveUnderRoot("/srv/x/../game", "a"), fs::path("/srv/x/../game/a"));
    EXPECT_EQ(ResolveUnderRoot("relative/root", "a"), fs::path("relative/root/a"));
    EXPECT_EQ(ResolveUnderRoot("/", "a"), fs::path("/a"));
}

TEST(SafePath, ContentHashIsExactly64LowerCaseHexDigits) {
    const std::string valid = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_TRUE(IsContentHash(valid));
    EXPECT_TRUE(IsContentHash(std::string(64, '0')));
    for (const std::string& bad :
         {std::string(), valid.substr(1), valid + "0", std::string("E") + valid.substr(1),
          std::string("g") + valid.substr(1), valid.substr(0, 63) + "/", std::string("../") + valid.substr(3),
          valid.substr(0, 63) + std::string(1, '\0')}) {
        EXPECT_FALSE(IsContentHash(bad)) << BoundForMessage(bad);
    }
}

}  // namespace
}  // namespace QuendaLauncher
