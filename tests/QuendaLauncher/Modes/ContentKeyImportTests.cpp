// The provisioning of content keys from the command line: a deployment's key list, from a file or
// the standard input, becomes the protected file that the launcher's services read.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QuendaLauncher/Modes/ContentKeyImport.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;

// Thirty-two hexadecimal digits, the shortest accepted length, which decode to 16 bytes.
constexpr std::string_view Key = "00112233445566778899aabbccddeeff";

// Gives a test its own folder, key file and captured output streams. Member order matters: folder_
// is declared first because root_ and file_ are built from it, and so it is also destroyed last.
class ContentKeyImportTest : public ::testing::Test {
protected:
    ContentKeyImportTest() : root_(folder_ / "home"), file_(PckContentKeyStore::PathIn(folder_ / "data")) {}

    // Runs the import once, with input standing for the standard input. The result is empty when
    // the import switch is absent, 0 when the list was stored and 1 when it was refused.
    std::optional<int> Run(std::vector<std::string> arguments, const std::string& input = {}) {
        std::istringstream in(input);
        // Emptied first, so the streams hold the text of the latest run alone.
        out_.str({});
        errors_.str({});
        return ContentKeyImport::TryRun(arguments, file_, in, out_, errors_);
    }

    TempDirectory folder_;
    Platform::ScopedKnownFolderRoot root_;
    fs::path file_;
    std::ostringstream out_;
    std::ostringstream errors_;
};

TEST_F(ContentKeyImportTest, StoresTheListOfAFileOrOfTheStandardInput) {
    const std::string list = "tarnesk-content-keys 1\nmodels.pck " + std::string(Key) + "\n";
    WriteText(folder_ / "keys.txt", list);

    EXPECT_EQ(Run({"--import-content-keys", (folder_ / "keys.txt").string()}), 0);
    EXPECT_EQ(out_.str(), "Content keys stored for 1 archives in " + file_.string() + "\n");
    EXPECT_EQ(PckContentKeyStore(file_).Find("models.pck")->size(), 16u);
    // The deployment's own file is left to it.
    EXPECT_EQ(ReadText(folder_ / "keys.txt"), list);

    // This list has a CRLF line end and no newline after its last key; both are accepted.
    EXPECT_EQ(Run({"--import-content-keys", "-"}, "tarnesk-content-keys 1\r\ngfx.pck " + std::string(Key)),
              0);
    PckContentKeyStore store(file_);
    EXPECT_EQ(store.Find("gfx.pck")->size(), 16u);
    // An import replaces the stored list instead of adding to it, so the earlier archive is gone.
    EXPECT_EQ(store.Find("models.pck"), std::nullopt);
    EXPECT_EQ(errors_.str(), "");
}

TEST_F(ContentKeyImportTest, ARefusedListStoresNothingAndIsNotQuoted) {
    // A command line without the switch yields no exit code, which is different from a failure.
    EXPECT_EQ(Run({"--play"}), std::nullopt);
    struct Case {
        std::vector<std::string> Arguments;
        std::string Input;
        std::string Says;
    };
    // The cases fail at different points: no usable argument, an unreadable file, a missing
    // header, a key of 33 digits, and a list whose 1048586 filler bytes alone pass the limit of
    // 1048576.
    const std::vector<Case> cases = {
        {{"--import-content-keys"}, "", "needs the file of the key list, or \"-\" for the standard input"},
        {{"--import-content-keys", ""}, "", "needs the file of the key list"},
        {{"--import-content-keys", (folder_ / "none.txt").string()}, "", "none.txt"},
        {{"--import-content-keys", "-"}, "models.pck " + std::string(Key), "line 1: the list must begin"},
        {{"--import-content-keys", "-"},
         "tarnesk-content-keys 1\nmodels.pck " + std::string(Key) + "0",
         "line 2: the key must be 32, 48 or 64 hexadecimal digits"},
        {{"--import-content-keys", "-"},
         "tarnesk-content-keys 1\n" + std::string(PckContentKeyStore::MaxListBytes + 10, '#'),
         "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        EXPECT_EQ(Run(c.Arguments, c.Input), 1);
        EXPECT_TRUE(errors_.str().starts_with("Content keys not stored: ")) << errors_.str();
        EXPECT_NE(errors_.str().find(c.Says), std::string::npos) << errors_.str();
        // The first eight digits are enough to betray a quoted key, so the message must not
        // contain them even where the key itself is at fault.
        EXPECT_EQ(errors_.str().find(Key.substr(0, 8)), std::string::npos) << errors_.str();
        EXPECT_EQ(out_.str(), "");
        // The cases share one key file, so its absence also shows that no earlier case has written
        // it.
        EXPECT_FALSE(fs::exists(file_));
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
