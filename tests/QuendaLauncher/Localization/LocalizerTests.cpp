/*
 * Runs a Localizer against in-memory tables, a captured log and a settable system language, then
 * compares its translations and log lines. A test fills the fixture's fields, builds a localizer
 * over them, calls Initialize and translates. The log shows what the return values hide: which
 * setting was used, how many entries were loaded and which texts were missed. The last test swaps
 * the in-memory tables for the embedded ones and checks them against a fixed list of texts.
 */
#include "QuendaLauncher/Localization/L.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuendaLauncher/Utils/EmbeddedResources.h"

namespace QuendaLauncher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Must match the name the localizer asks for: "ru" gives "QuendaLauncher.Localization.ru.json".
// With any other name a test's table would not be found and its texts would stay English.
std::string ResourceName(std::string_view code) {
    return "QuendaLauncher.Localization." + std::string(code) + ".json";
}

// Keeps the entries in the order given, where plain nlohmann::json would sort them by key. A
// repeated key keeps its first place and takes the last value. dump escapes line breaks, so keys
// that span two lines stay valid JSON.
std::string Table(const std::vector<std::pair<std::string, std::string>>& entries) {
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto& [key, value] : entries) {
        table[key] = value;
    }
    return table.dump();
}

// A localizer over this test's own resources, log and interface language.
class LocalizerTest : public ::testing::Test {
protected:
    // The lambdas capture the fixture, so the localizer must not outlive the test. They read the
    // fields when called, not when built, so resources and systemLanguage may still change after
    // Make.
    std::unique_ptr<Localizer> Make() {
        return std::make_unique<Localizer>(Localizer::Dependencies{
            .FindResource = [this](std::string_view name) -> std::optional<std::string_view> {
                // Recorded before the search, so a request for an absent table shows up too.
                lookups.emplace_back(name);
                const auto found = resources.find(name);
                // The view points into the string held by the map. It stays valid while that entry
                // is neither reassigned nor erased; adding other entries does not move it.
                return found == resources.end() ? std::nullopt
                                                : std::optional<std::string_view>(found->second);
            },
            .Log = [this](LogLevel level, std::string_view message,
                          const std::source_location&) { lines.emplace_back(level, message); },
            .SystemLanguage = [this] { return systemLanguage; },
        });
    }

    // A localizer with one ru table, initialised for "ru", and an empty log.
    std::unique_ptr<Localizer> MakeRussian(const std::vector<std::pair<std::string, std::string>>& entries) {
        resources[ResourceName("ru")] = Table(entries);
        auto localizer = Make();
        localizer->Initialize("ru");
        // Drops the "Launcher language" line, so tests that start here see nothing but what their
        // own calls log.
        lines.clear();
        return localizer;
    }

    std::vector<std::string> Messages(LogLevel level) const {
        std::vector<std::string> messages;
        for (const auto& [lineLevel, message] : lines) {
            if (lineLevel == level) {
                messages.push_back(message);
            }
        }
        return messages;
    }

    // std::less<> lets find take the string_view directly, without building a string.
    std::map<std::string, std::string, std::less<>> resources;
    std::vector<std::pair<LogLevel, std::string>> lines;
    std::vector<std::string> lookups;
    std::string systemLanguage;
};

TEST_F(LocalizerTest, InitializeSelectsTheLanguageFromTheSetting) {
    // Codes are trimmed but case-sensitive: " es\t" selects es, while "RU" gives en although the
    // system says ru. A missing, blank or "auto" setting follows the system language, where "tl"
    // counts as fil and an unsupported "de" becomes en. " auto " with spaces is not recognised as
    // auto and ends in en. The log quotes the setting untrimmed, and a missing one as "auto".
    const struct {
        std::optional<std::string> Setting;
        std::string System;
        std::string Expected;
        std::string LogLine;
    } cases[] = {
        {"ru", "", "ru", "Launcher language: ru (setting=ru, entries=1)"},
        {" es\t", "", "es", "Launcher language: es (setting= es\t, entries=1)"},
        {"RU", "ru", "en", "Launcher language: en (setting=RU, entries=0)"},
        {"de", "", "en", "Launcher language: en (setting=de, entries=0)"},
        {std::nullopt, "id", "id", "Launcher language: id (setting=auto, entries=1)"},
        {"auto", "tl", "fil", "Launcher language: fil (setting=auto, entries=1)"},
        {"  ", "fil", "fil", "Launcher language: fil (setting=  , entries=1)"},
        {"", "de", "en", "Launcher language: en (setting=, entries=0)"},
        {" auto ", "ru", "en", "Launcher language: en (setting= auto , entries=0)"},
    };
    // Each value names its own table, such as "Play/ru", so the translation proves which one was
    // loaded. The single entry explains entries=1 in the expected lines.
    for (const auto code : {"ru", "es", "fil", "id"}) {
        resources[ResourceName(code)] = Table({{"Play", std::string("Play/") + code}});
    }
    for (const auto& c : cases) {
        systemLanguage = c.System;
        lines.clear();
        auto localizer = Make();
        localizer->Initialize(c.Setting);
        const std::string label = c.Setting.value_or("<none>") + " with system " + c.System;
        EXPECT_EQ(localizer->CurrentLanguage(), c.Expected) << label;
        EXPECT_THAT(Messages(LogLevel::Info), ElementsAre(c.LogLine)) << label;
        EXPECT_EQ(localizer->Translate("Play"), c.Expected == "en" ? "Play" : "Play/" + c.Expected) << label;
    }
}

TEST_F(LocalizerTest, AnUnreadableInterfaceLanguageMeansEnglish) {
    auto localizer = std::make_unique<Localizer>(Localizer::Dependencies{
        .Log = [](LogLevel, std::string_view, const std::source_location&) {},
        .SystemLanguage = []() -> std::string { throw std::runtime_error("no locale"); },
    });
    // The exception from SystemLanguage must stop inside this call and turn into the English
    // default.
    EXPECT_EQ(localizer->DetectSystemLanguage(), "en");
}

TEST_F(LocalizerTest, EnglishIsTheTextItselfWithoutTablesOrMisses) {
    // Initialize is not called here, so the first Translate has to select the language by itself.
    auto localizer = Make();
    EXPECT_EQ(localizer->Translate("Some text nobody translated"), "Some text nobody translated");
    EXPECT_EQ(localizer->Translate(""), "");
    EXPECT_EQ(localizer->CurrentLanguage(), "en");
    // The first use selects English once, and English reads no resource.
    EXPECT_THAT(Messages(LogLevel::Info), ElementsAre("Launcher language: en (setting=en, entries=0)"));
    EXPECT_THAT(lookups, IsEmpty());
}

TEST_F(LocalizerTest, AMissingTableLeavesTheLanguageSelectedWithEnglishTexts) {
    auto localizer = Make();
    localizer->Initialize("ru");
    EXPECT_EQ(localizer->CurrentLanguage(), "ru");
    EXPECT_EQ(localizer->Translate("Play"), "Play");
    EXPECT_THAT(Messages(LogLevel::Warning), ElementsAre("Launcher translation ru is not embedded"));
    EXPECT_THAT(Messages(LogLevel::Info),
                ElementsAre("Launcher language: ru (setting=ru, entries=0)", "l10n[ru] missing: Play"));
    // One request in total: Translate does not look for the table again after Initialize failed to
    // find it.
    EXPECT_THAT(lookups, ElementsAre("QuendaLauncher.Localization.ru.json"));
}

TEST_F(LocalizerTest, ABrokenTableKeepsWhatWasReadBeforeTheFault) {
    // The text ends where the value of "Cancel" should stand, after two complete pairs. Those two
    // are kept, hence entries=2, and "Cancel" falls back to its own text.
    resources[ResourceName("es")] = R"({"Play": "Jugar", "Close": "Cerrar", "Cancel": )";
    auto localizer = Make();
    localizer->Initialize("es");
    EXPECT_EQ(localizer->Translate("Play"), "Jugar");
    EXPECT_EQ(localizer->Translate("Close"), "Cerrar");
    EXPECT_EQ(localizer->Translate("Cancel"), "Cancel");
    const auto warnings = Messages(LogLevel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("Launcher translation es could not be read: "));
    // Indexed rather than compared as a whole list, because translating "Cancel" may add a miss
    // after this line.
    EXPECT_EQ(Messages(LogLevel::Info)[0], "Launcher language: es (setting=es, entries=2)");
}

TEST_F(LocalizerTest, TranslatesByParagraphLineAndSurroundingSpace) {
    // The whole text is tried first, then paragraphs split at blank lines, then single lines. Only
    // the smallest untranslated piece is reported: in "Play\nNot in the table\nClose" that is the
    // middle line, not the whole text. Spaces and line ends around a text are put back unchanged.
    // "A" stays as it is without a miss, since LogMiss ignores single letters. "Downloading 1 of
    // 2" has no key of its own but fits "Downloading {0} of {1}" with 1 and 2.
    const struct {
        std::string Text;
        std::string Expected;
        std::vector<std::string> Misses;
    } cases[] = {
        {"  Play \r\n", "  Играть \r\n", {}},
        {"Unknown first paragraph.\n\nClose",
         "Unknown first paragraph.\n\nЗакрыть",
         {"l10n[ru] missing: Unknown first paragraph."}},
        {"Play\nNot in the table\nClose",
         "Играть\nNot in the table\nЗакрыть",
         {"l10n[ru] missing: Not in the table"}},
        {"Play\n\nA\n\nClose\nOK", "Играть\n\nA\n\nЗакрыть\nОК", {}},
        // The whole text is looked up before its parts.
        {"Two lines\nas one key", "Две строки", {}},
        {"Verifying\n\nDownloading 1 of 2", "Verifying\n\nЗагрузка 1 из 2", {"l10n[ru] missing: Verifying"}},
    };
    for (const auto& c : cases) {
        // A fresh localizer for each case, because misses already recorded would not be logged
        // again.
        auto localizer = MakeRussian({{"Play", "Играть"},
                                      {"Close", "Закрыть"},
                                      {"OK", "ОК"},
                                      {"Two lines\nas one key", "Две строки"},
                                      {"Downloading {0} of {1}", "Загрузка {0} из {1}"}});
        EXPECT_EQ(localizer->Translate(c.Text), c.Expected) << c.Text;
        EXPECT_EQ(Messages(LogLevel::Info), c.Misses) << c.Text;
    }
}

TEST_F(LocalizerTest, TemplatesAreTriedLongestPatternFirst) {
    // "x..yabcz" fits three keys: "{0}", "{0}abc{1}" with "x..y" and "z", and "{0}..{1}" with "x"
    // and "yabcz". The expected result shows that the dots win, so the order follows the escaped
    // pattern and not the key's length.
    auto localizer = MakeRussian({
        {"{0}", "всё: {0}"},
        {"{0}abc{1}", "буквы {0} {1}"},
        // Shorter as a key than the one above, longer once its dots are escaped in the pattern.
        {"{0}..{1}", "точки {0} {1}"},
        {"File {0:D4} of {1:D4}", "Файл №{0} из {1}"},
        {"File {0} of {1}.", "Файл {0} из {1}."},
        {"Empty {0}", ""},
    });
    EXPECT_EQ(localizer->Translate("x..yabcz"), "точки x yabcz");
    EXPECT_EQ(localizer->Translate("xabcz"), "буквы x z");
    // Formats do not count: the key with the final period has the longer pattern.
    EXPECT_EQ(localizer->Translate("File 3 of 9."), "Файл 3 из 9.");
    // Without the final period only the D4 key and the catch-all fit. With it, the D4 key would
    // fit as well, taking "9." as {1}, so the order decides the check above.
    EXPECT_EQ(localizer->Translate("File 3 of 9"), "Файл №3 из 9");
    // A key without translation makes no template, so the catch-all takes the text.
    EXPECT_EQ(localizer->Translate("Empty box"), "всё: Empty box");
    EXPECT_EQ(localizer->Translate("anything else"), "всё: anything else");
}

TEST_F(LocalizerTest, MissesAreLoggedOncePerTextAndAtMost200PerLanguage) {
    auto localizer = MakeRussian({{"Play", "Играть"}});
    // "x" and "Ж" are single letters, "42" and "--" hold no letters, and the second "ab" is a
    // repeat, so three texts remain. "Ж" takes two bytes in UTF-8, which shows that letters are
    // counted, not bytes.
    for (const char* text : {"x", "42", "--", "ab", "ab", "Ж", "Жж", "first\nsecond"}) {
        localizer->LogMiss(text);
    }
    EXPECT_THAT(Messages(LogLevel::Info), ElementsAre("l10n[ru] missing: ab", "l10n[ru] missing: Жж",
                                                      "l10n[ru] missing: first\\nsecond"));

    lines.clear();
    // Clearing lines does not clear the localizer's own record, which already holds three misses.
    // That leaves room for 197 more, numbers 0 to 196, and the other 53 texts are dropped
    // silently.
    for (int i = 0; i < 250; ++i) {
        localizer->Translate("Missing text " + std::to_string(i));
    }
    EXPECT_EQ(Messages(LogLevel::Info).size(), 197u);  // three of the 200 were logged above
    EXPECT_EQ(Messages(LogLevel::Info).back(), "l10n[ru] missing: Missing text 196");

    // A new selection starts a new record of misses.
    localizer->Initialize("ru");
    lines.clear();
    localizer->LogMiss("ab");
    EXPECT_THAT(Messages(LogLevel::Info), ElementsAre("l10n[ru] missing: ab"));
}

TEST_F(LocalizerTest, FormatFallsBackToTheEnglishTemplateWhenTheTranslationDoesNotFormat) {
    // The first translation swaps its placeholders, which is allowed. The second asks for {1}
    // although the call passes one argument, and the third never closes its brace, so both give
    // way to the English key formatted with the same arguments.
    auto localizer = MakeRussian({
        {"Downloading {0} of {1}", "Загрузка {1} ← {0}"},
        {"Repairing game archive {0}...", "Восстановление {1}..."},
        {"Broken {0}", "Сломано {0"},
    });
    EXPECT_EQ(localizer->Format("Downloading {0} of {1}", 3, "10"), "Загрузка 10 ← 3");
    EXPECT_EQ(localizer->Format("Repairing game archive {0}...", "a.pck"), "Repairing game archive a.pck...");
    EXPECT_EQ(localizer->Format("Broken {0}", 1.5), "Broken 1.5");
    EXPECT_EQ(localizer->Format("Not translated {0}", 7), "Not translated 7");
}

TEST_F(LocalizerTest, LanguageChangedIsRaisedAfterEachSelection) {
    resources[ResourceName("es")] = Table({{"Play", "Jugar"}});
    auto localizer = Make();
    std::vector<std::string> changes;
    // Connected before the first Initialize, so both selections are seen. The list is checked
    // without running an event loop, so the handler has to run before Initialize returns.
    localizer->LanguageChanged.Connect([&](const std::string& code) {
        // Raised outside the lock: the handler can translate already.
        changes.push_back(code + ":" + localizer->Translate("Play"));
    });
    localizer->Initialize("es");
    localizer->Initialize("en");
    EXPECT_THAT(changes, ElementsAre("es:Jugar", "en:Play"));
}

// The English texts the launcher shows so far; each table must cover all of them.
const char* const kShownTexts[] = {
    "Launcher Could Not Start",
    "Tarnesk Launcher Is Already Running",
    "Launcher Settings Unavailable",
    "Launcher data could not be prepared in '{0}'. Your previous settings and accounts have been preserved. "
    "Check access to this folder and restart the launcher.",
    "Play",
    "Settings",
    "Cancel",
    "OK",
    "Close",
    "Downloading {0} of {1}",
    "Verifying game files...",
    "Repairing game archive {0}...",
    "The launcher could not download update files. Check your internet connection, VPN or firewall, then "
    "click {0} "
    "again.",
    "A game file is in use by another program. Close the game (zorazedividuz.exe in Task Manager) and click "
    "{0} "
    "again.",
    "A downloaded file arrived damaged. Click {0} again to download it once more.",
    "Windows did not allow the launcher to change the game folder. Run the latest installer from {0}/ and "
    "keep the "
    "folder it suggests.",
    "There is not enough free space on the game drive. Free some space and click {0} again.",
    "A game archive could not be updated. Click CHECK FILES to repair the game.",
    "The installed game files do not match this update. Click CHECK FILES to repair the game.",
    "A game file was removed or blocked while updating, usually by antivirus. Check its quarantine, restore "
    "the "
    "file, add the game folder to exclusions, then click {0} again.",
    "Something went wrong. Click {0} to try again.",
    "File: {0}",
    "Error code: {0}",
    "A report was sent to Tarnesk automatically.",
};

TEST_F(LocalizerTest, EmbeddedTablesTranslateEveryShownText) {
    for (const auto code : {"ru", "es", "fil", "id"}) {
        lines.clear();
        Localizer localizer(Localizer::Dependencies{
            .FindResource = [](std::string_view name) { return FindEmbeddedResource(name); },
            .Log = [this](LogLevel level, std::string_view message,
                          const std::source_location&) { lines.emplace_back(level, message); },
        });
        localizer.Initialize(code);
        EXPECT_THAT(Messages(LogLevel::Warning), IsEmpty()) << code;
        // The entry count must equal the size of kShownTexts, so a table with an extra key fails
        // just like one with a key too few. A new text therefore goes into the list and into all
        // four tables.
        EXPECT_THAT(Messages(LogLevel::Info),
                    ElementsAre("Launcher language: " + std::string(code) + " (setting=" + code +
                                ", entries=" + std::to_string(std::size(kShownTexts)) + ")"));
        lines.clear();
        for (const char* text : kShownTexts) {
            // The template itself is translated, placeholders included, so it is found as an exact
            // key.
            const std::string translated = localizer.Translate(text);
            // Markers that no translation contains show that every placeholder arrives.
            std::string formatted;
            // Both arguments are passed for every text; fmt ignores those that a runtime format
            // string does not use.
            EXPECT_NO_THROW(formatted = fmt::format(fmt::runtime(translated), "<A>", "<B>"))
                << code << ": " << text;
            const std::string english = fmt::format(fmt::runtime(text), "<A>", "<B>");
            for (const char* marker : {"<A>", "<B>"}) {
                // Compares whether a marker appears, not where or how often, so a translation may
                // reorder placeholders.
                EXPECT_EQ(formatted.find(marker) != std::string::npos,
                          english.find(marker) != std::string::npos)
                    << code << ": " << text << " -> " << formatted;
            }
        }
        // Catches an untranslated text: Translate would return the English, which passes the
        // marker checks, but it would also log a miss.
        EXPECT_THAT(lines, IsEmpty()) << code;
    }
}

}  // namespace
}  // namespace QuendaLauncher
