/*
 * Checks how the launcher's profile registry is loaded from launcher.json under a data root. A
 * missing file gives the default registry, a readable one is parsed whatever its byte-order mark,
 * and an unacceptable one raises an IoError with a fixed message and an inner cause. Load does not
 * write in these tests: it creates no file or directory and leaves refused text as it was.
 */
#include "QuendaLauncher/Services/Settings/LauncherRegistryStore.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

TEST(LauncherRegistryStore, NoFileMeansTheProductionProfile) {
    TempDirectory temp;
    // The first root exists but is empty, the second does not exist at all; both have to act as a
    // first start.
    for (const fs::path& dataRoot : {temp.Path(), temp / "missing"}) {
        LauncherRegistry registry = LauncherRegistryStore(dataRoot).Load();
        EXPECT_EQ(registry, LauncherRegistry{});
        EXPECT_EQ(LauncherRegistry::ResolveActiveProfile(registry).Id, "tarnesk");
    }
    EXPECT_FALSE(fs::exists(temp / "launcher.json"));
    EXPECT_FALSE(fs::exists(temp / "missing"));
}

TEST(LauncherRegistryStore, ReadsTheFileWithOrWithoutAByteOrderMark) {
    TempDirectory temp;
    const LauncherRegistryStore store(temp.Path());
    EXPECT_EQ(store.RegistryPath(), temp / "launcher.json");
    WriteText(
        temp / "launcher.json",
        "\xEF\xBB\xBF{\"selected\":\"dev1\",\"extra\":[1,{}],\"devProfiles\":[{\"id\":\"dev1\","
        "\"name\":\"Dev\",\"profilePath\":\"/srv/dev\",\"patchServers\":[\"https://dev.example/_game\"]}]}");
    const LauncherRegistry registry = store.Load();
    EXPECT_EQ(Json::Text(registry.selected), "dev1");
    ASSERT_EQ(Json::Items(registry.devProfiles).size(), 1u);
    EXPECT_EQ(Json::Text(registry.devProfiles->at(0).profilePath), "/srv/dev");

    // UTF-16 with its mark reads.
    std::string wide = "\xFF\xFE";
    // For ASCII text, a zero byte after each character is its UTF-16 little-endian form.
    for (const char c : std::string("{\"selected\":\"tarnesk\"}")) {
        wide += std::string{c, '\0'};
    }
    WriteText(temp / "launcher.json", wide);
    EXPECT_EQ(Json::Text(store.Load().selected), "tarnesk");
}

TEST(LauncherRegistryStore, UnreadableRegistriesStopWithTheMessageAndStayOnDisk) {
    TempDirectory temp;
    // An empty file is refused, unlike a missing one, since falling back to defaults would hide
    // that the profiles were lost. The parser is strict: a trailing comma, a comment, a member of
    // the wrong type or 70 nested arrays each refuse the whole file.
    const std::string cases[] = {
        "null",
        "",
        "{\"selected\":\"tarnesk\",}",
        "{/*c*/\"selected\":\"tarnesk\"}",
        "{\"selected\":1}",
        "{\"devProfiles\":{}}",
        "{\"devProfiles\":[{\"patchServers\":\"x\"}]}",
        std::string("\xFF\xFE{\0\"\0", 6) + "\x00\xD8",  // UTF-16 with a broken surrogate
        std::string(70, '[') + std::string(70, ']'),
    };
    for (const std::string& text : cases) {
        WriteText(temp / "launcher.json", text);
        try {
            LauncherRegistryStore(temp.Path()).Load();
            ADD_FAILURE() << "accepted: " << text;
        } catch (const IoError& failure) {
            EXPECT_STREQ(failure.what(),
                         "Your launcher profiles could not be read. The profile file has been preserved.");
            EXPECT_TRUE(failure.Inner());
        }
        EXPECT_EQ(ReadText(temp / "launcher.json"), text);
    }
}

// A developer profile's id names its cache files (servers-<id>.json): only a single file-name
// component is read; anything else refuses the registry, which stays as it was.
TEST(LauncherRegistryStore, DeveloperProfileIdsMustBeOneFileNameComponent) {
    struct Case {
        std::string idJson;  // the "id" member's JSON value, or empty for no member
        bool accepted;
    };
    const Case cases[] = {
        {R"("dev1")", true},
        {R"("Dev-Profile_2.beta")", true},
        {R"("..x")", true},
        {R"("../../x")", false},
        {R"("a/b")", false},
        {R"("a\\b")", false},
        {R"("..")", false},
        {R"(".")", false},
        {R"(".. ")", false},
        {R"("")", false},
        {"", false},
        {"null", false},
        {R"("a\u0000b")", false},
        {R"("a\tb")", false},
        {R"("x\u001f")", false},
        {R"("C:x")", false},
    };
    TempDirectory temp;
    for (const Case& c : cases) {
        // The comma belongs to the optional part, so leaving it out still gives valid JSON:
        // {"devProfiles":[{"id":"ok"},{"name":"Dev"}]}. The first profile is valid in each row,
        // which shows that one bad id refuses the whole registry and does not just drop its own
        // profile.
        const std::string member = c.idJson.empty() ? std::string() : R"("id":)" + c.idJson + ",";
        const std::string text = R"({"devProfiles":[{"id":"ok"},{)" + member + R"("name":"Dev"}]})";
        WriteText(temp / "launcher.json", text);
        try {
            const LauncherRegistry registry = LauncherRegistryStore(temp.Path()).Load();
            // Both ways out are checked: a bad id that loads fails here, and a good id that is
            // refused fails in the handler.
            EXPECT_TRUE(c.accepted) << "accepted: " << text;
            ASSERT_EQ(Json::Items(registry.devProfiles).size(), 2u);
        } catch (const IoError& failure) {
            EXPECT_FALSE(c.accepted) << "refused: " << text;
            EXPECT_STREQ(failure.what(),
                         "Your launcher profiles could not be read. The profile file has been preserved.");
            EXPECT_TRUE(failure.Inner());
        }
        EXPECT_EQ(ReadText(temp / "launcher.json"), text);
    }
}

}  // namespace
}  // namespace QuendaLauncher
