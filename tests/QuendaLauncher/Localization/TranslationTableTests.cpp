/*
 * Checks ReadTranslationTable, which turns JSON text into an ordered list of pairs and an optional
 * error. It accepts more than strict JSON: comments, trailing commas and a leading byte order
 * mark. A fault sets the error but leaves the pairs read so far in place, so both parts of the
 * result have to be looked at.
 */
#include "QuendaLauncher/Localization/TranslationTable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace QuendaLauncher {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using ::testing::HasSubstr;

TEST(LocalizationTableTest, ReadsStringMembersAndSkipsEverythingElse) {
    const auto read = ReadTranslationTable(R"(
        // The launcher's main buttons.
        {
            "Play": "Играть", /* shown on the main window */
            "Number": 5,
            "Nested": {"Close": "nested", "List": ["x", {"y": "z"}]},
            "List": ["Cancel", "Отмена"],
            "Nothing": null,
            "Flag": true,
            "Close": "Закрыть",
            "Play": "Играть!",
            "Quote \"{0}\"": "Цитата «{0}»\n",
            "Empty": "",
        }
    )");
    EXPECT_FALSE(read.Error) << *read.Error;
    // The repeated "Play" keeps its first position but takes the later value. The "Close" inside
    // "Nested" is not picked up, and an empty string still counts as an entry.
    EXPECT_EQ(
        read.Entries,
        (Entries{
            {"Play", "Играть!"}, {"Close", "Закрыть"}, {"Quote \"{0}\"", "Цитата «{0}»\n"}, {"Empty", ""}}));
}

TEST(LocalizationTableTest, AcceptsTrailingCommasOnlyAfterAValue) {
    // A trailing comma needs a finished value before it, so "{,}", "[,]" and a doubled comma are
    // faults.
    const struct {
        std::string Json;
        bool Valid;
    } cases[] = {
        {R"({"a": "1", "b": ["x", "y",], "c": {"d": "2",} , })", true},
        {"{\"a\": \"1\", // last\n /* really */ }", true},
        {R"({"a,}": "1,]",})", true},
        {"\xEF\xBB\xBF{\"a\": \"1\"}", true},
        {R"({,})", false},
        {R"({"a": "1",,})", false},
        {R"({"a": ,})", false},
        {R"({"b": [,]})", false},
    };
    for (const auto& c : cases) {
        const auto read = ReadTranslationTable(c.Json);
        EXPECT_EQ(!read.Error, c.Valid) << c.Json << " -> " << read.Error.value_or("");
    }
    // Valid alone would not show that strings stay intact: dropping commas before brackets
    // everywhere would turn this pair into "a}" and "1]".
    EXPECT_EQ(ReadTranslationTable(R"({"a,}": "1,]",})").Entries, (Entries{{"a,}", "1,]"}}));
}

TEST(LocalizationTableTest, AFaultKeepsTheEntriesReadBeforeIt) {
    // A pair counts once its value has been read: "Cancel" without one is left out, and so is
    // "Play" with the invalid byte. A second object after the first is a fault, and its "Close" is
    // not read.
    const struct {
        std::string Json;
        Entries Kept;
        std::string Message;
    } cases[] = {
        {R"({"Play": "Играть", "Close": "Закрыть", "Cancel" )",
         {{"Play", "Играть"}, {"Close", "Закрыть"}},
         "line 1"},
        {R"({"Play": "Играть"} {"Close": "Закрыть"})", {{"Play", "Играть"}}, "end of input"},
        {"{\"Play\": \"\xFF\"}", {}, "UTF-8"},
        {R"(["Play", "Играть"])", {}, "not a JSON object"},
        {R"("Play")", {}, "not a JSON object"},
        {"", {}, "line 1"},
    };
    for (const auto& c : cases) {
        const auto read = ReadTranslationTable(c.Json);
        ASSERT_TRUE(read.Error) << c.Json;
        EXPECT_THAT(*read.Error, HasSubstr(c.Message)) << c.Json;
        EXPECT_EQ(read.Entries, c.Kept) << c.Json;
    }
}

}  // namespace
}  // namespace QuendaLauncher
