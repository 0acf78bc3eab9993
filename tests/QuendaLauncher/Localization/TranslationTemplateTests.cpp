#include "QuendaLauncher/Localization/TranslationTemplate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace QuendaLauncher {
namespace {

TEST(LocalizationTemplateTest, MatchesWholeTextsAndMovesThePieces) {
    const struct {
        std::string Key;
        std::string Translation;
        std::string Text;
        std::optional<std::string> Expected;
    } cases[] = {
        {"Downloading {0} of {1}", "Загрузка {0} из {1}", "Downloading 3 of 10", "Загрузка 3 из 10"},
        {"Downloading {0} of {1}", "{1}: {0}", "Downloading a.pck of b.pck", "b.pck: a.pck"},
        // The first piece is the shortest that lets the rest match.
        {"Downloading {0} of {1}", "{0}|{1}", "Downloading 3 of 10 of 12", "3|10 of 12"},
        // Every piece holds at least one character.
        {"Downloading {0} of {1}", "{0}|{1}", "Downloading  of 10", std::nullopt},
        {"Downloading {0} of {1}", "{0}|{1}", "Uploading 3 of 10", std::nullopt},
        {"Downloading {0} of {1}", "{0}|{1}", "Downloading 3 of 10.", "3|10."},
        {"Downloading {0} of {1}", "{0}|{1}", "Downloading 3 of 10\n", "3|10\n"},
        // A repeated number must hold the same text again.
        {"{0} vs {0}", "{0}!", "ab vs ab", "ab!"},
        {"{0} vs {0}", "{0}!", "ab vs ac", std::nullopt},
        {"{0} = {1} = {0}", "{1}|{0}", "a = b = c = a", "b = c|a"},
        // A key that is only a placeholder matches any text, line breaks included.
        {"{0}", "<{0}>", "first line\nsecond line", "<first line\nsecond line>"},
        // Pieces are whole characters, not bytes.
        {"{0}{1}", "{1}{0}", "абв", "бва"},
        // The literal text is matched as it is, whatever characters it holds.
        {"Cost (x) {0}?", "Цена {0}", "Cost (x) 5?", "Цена 5"},
        {"Cost (x) {0}?", "Цена {0}", "Cost x 5?", std::nullopt},
        {"Cost (x) {0}?", "Цена {0}", "Cost (x) 5", std::nullopt},
        // A format in the key matches like its number; a number the key lacks stays as written.
        {"{0:N2} left", "осталось {0:N2}", "3.50 left", "осталось 3.50"},
        {"{0} of {1}", "{0} из {2}", "1 of 2", "1 из {2}"},
    };
    for (const auto& c : cases) {
        const auto made = TranslationTemplate::Create(c.Key, c.Translation);
        ASSERT_TRUE(made) << c.Key;
        EXPECT_EQ(made->TryApply(c.Text), c.Expected) << c.Key << " <- " << c.Text;
    }
}

TEST(LocalizationTemplateTest, KeysWithoutPlaceholdersMakeNoTemplate) {
    for (const char* key : {"Play", "{x}", "{0", "{}", "{-1}", "{0:N2"}) {
        EXPECT_FALSE(TranslationTemplate::Create(key, "translation")) << key;
    }
}

TEST(LocalizationTemplateTest, ALongTextThatAlmostMatchesIsRejected) {
    // Every " a ", " b " and " c " is a candidate end of a piece and no " d " exists: trying each
    // combination anew would not finish.
    std::string text = "x";
    for (const char* separator : {" a x", " b x", " c x"}) {
        for (int i = 0; i < 300; ++i) {
            text += separator;
        }
    }
    const auto made = TranslationTemplate::Create("{0} a {1} b {2} c {3} d {4}", "{0}{1}{2}{3}{4}");
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->TryApply(text));
}

}  // namespace
}  // namespace QuendaLauncher
