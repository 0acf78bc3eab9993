// The login forms of the game client's command line.
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

using Arguments = std::vector<std::string>;
// A std::string copy, because the tests below join the marker to other text with +.
const std::string Marker(LaunchMarker);

TEST(GameLoginArguments, MarkerIsSixteenLowerCaseLettersOrDigits) {
    ASSERT_EQ(LaunchMarker.size(), 16u);
    // Comparing against ASCII ranges keeps the result independent of the locale, unlike
    // std::isalnum.
    for (const char c : LaunchMarker) {
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
    }
}

TEST(GameLoginArguments, PassesAndQuotesValues) {
    struct Case {
        std::string value;
        bool passes;
        std::string quoted;
    };
    // Double quotes are the default, single quotes are used when the value holds a double quote,
    // and a value with both has no usable form. U+0085 is refused as a control character while the
    // nearby U+00A0 passes, and the byte 0xff never occurs in UTF-8. When adding a case, note that
    // a hex escape swallows any following hex digit.
    const Case cases[] = {
        {"player", true, "\"player\""},
        {"two words ", true, "\"two words \""},
        {"it's", true, "\"it's\""},
        {"say \"hi\"", true, "'say \"hi\"'"},
        {"both ' and \"", false, ""},
        {"", false, ""},
        {"tab\there", false, ""},
        {"del\x7f", false, ""},
        {"c1\xc2\x85", false, ""},  // U+0085
        {"nbsp\xc2\xa0ok", true, "\"nbsp\xc2\xa0ok\""},
        {"broken\xff", false, ""},
        {"\xd0\x98\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba", true, "\"\xd0\x98\xd0\xb3\xd1\x80\xd0\xbe\xd0\xba\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GameLoginArguments::CanPass(c.value), c.passes) << c.value;
        if (c.passes) {
            // Quote adds quotes even to a plain word, and it refuses exactly the values CanPass
            // rejects here.
            EXPECT_EQ(GameLoginArguments::Quote(c.value), c.quoted);
        } else {
            try {
                GameLoginArguments::Quote(c.value);
                ADD_FAILURE() << c.value;
            } catch (const ArgumentError& failure) {
                EXPECT_STREQ(failure.what(), "The value cannot be passed to the game client.");
            }
        }
    }
}

TEST(GameLoginArguments, BuildsTheSavedAccountForm) {
    struct Case {
        std::optional<std::string> character;
        Arguments expected;
    };
    // The saved-account form puts the marker first and quotes both values always; the role, if
    // any, is appended.
    const Arguments login{Marker, "user:\"player one\"", "pwd:'p\"w'"};
    auto with = [&](std::string role) {
        Arguments arguments = login;
        arguments.push_back(std::move(role));
        return arguments;
    };
    // The character is trimmed and read as a whole number from 1 to 8, so " 03 " and "+3" both
    // give role:3. Anything else, such as 0, 9 or 2.5, drops the role and still builds the login.
    const Case cases[] = {
        {std::nullopt, login},  {"", login},           {"3", with("role:3")},
        {"1", with("role:1")},  {"8", with("role:8")}, {" 03 ", with("role:3")},
        {"+3", with("role:3")}, {"0", login},          {"9", login},
        {"-1", login},          {"2.5", login},        {"a", login},
    };
    for (const Case& c : cases) {
        // The padding around the marker must be trimmed, since the expected list holds it bare.
        const auto built = GameLoginArguments::Build(
            "  " + Marker + " ", "player one", "p\"w",
            c.character ? std::optional<std::string_view>(*c.character) : std::nullopt);
        EXPECT_EQ(built, c.expected) << c.character.value_or("<none>");
    }
    // The arguments are joined by single spaces with no further quoting, as the values already
    // carry their quotes.
    EXPECT_EQ(GameLoginArguments::CommandLineText(with("role:3")),
              Marker + " user:\"player one\" pwd:'p\"w' role:3");
    EXPECT_THROW(GameLoginArguments::Build(Marker, "player", "both ' \"", "1"), ArgumentError);
    // An empty login is refused here too, and the character argument may be left out.
    EXPECT_THROW(GameLoginArguments::Build(Marker, "", "password"), ArgumentError);
}

}  // namespace
}  // namespace QuendaLauncher
