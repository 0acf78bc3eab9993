// The content keys of encrypted archives as a deployment stores them: the list's format, read
// strictly, the protected file in the data folder, and the lookups of the archive library and the
// update engine by archive name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The digits come in the three accepted lengths: 32, 48 and 64 hexadecimal digits, which are keys
// of 16, 24 and 32 bytes. Key24 mixes capital and small letters, so a reader that took only one
// case would fail on it.
constexpr std::string_view Key16 = "00112233445566778899aabbccddeeff";
constexpr std::string_view Key24 = "0123456789abcdef0123456789ABCDEF0123456789abcdef";
constexpr std::string_view Key32 = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// Turns each pair of digits into one byte, "ff" into 255, to compare with what the parser returns.
// The length must be even: an odd last digit would become a byte of its own.
Bytes FromHex(std::string_view digits) {
    Bytes bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string List(const std::string& lines) {
    return std::string(PckContentKeyStore::Header) + "\n" + lines;
}

class ContentKeyStoreTest : public ::testing::Test {
protected:
    ContentKeyStoreTest() : root_(folder_ / "home"), file_(PckContentKeyStore::PathIn(folder_ / "data")) {}

    // The order of these members matters: both the root and the file path are built from the
    // folder, and members are initialized in the order they are declared. The root is also given
    // up before the folder goes.
    TempDirectory folder_;
    Platform::ScopedKnownFolderRoot root_;  // the user's data protection key lives here
    fs::path file_;
};

TEST(ContentKeyList, ReadsNamesAndKeysOfEachLengthAroundCommentsBlankLinesAndLineEnds) {
    // One input holds the variations the format allows: both line ends, blanks and tabs before the
    // name, between name and key and after the key, an indented comment, and a last line that has
    // no line end.
    const auto entries =
        PckContentKeyStore::Parse(List("# keys of release 7\r\n"
                                       "\n"
                                       "models.pck " +
                                       std::string(Key16) + "\r\n\t interfaces.PCK\t\t" + std::string(Key24) +
                                       "  \n"
                                       "   # indented comment\n"
                                       "gfx.pck " +
                                       std::string(Key32)));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].ArchiveName, "models.pck");
    EXPECT_EQ(entries[0].Key.Bytes(), FromHex(Key16));
    // The name is kept as written, capitals included; ignoring case is left to the lookup.
    EXPECT_EQ(entries[1].ArchiveName, "interfaces.PCK");
    EXPECT_EQ(entries[1].Key.Bytes(), FromHex(Key24));
    EXPECT_EQ(entries[2].Key.Bytes(), FromHex(Key32));
    // A header with no keys after it is a valid, empty list, unlike an empty text, which the next
    // test sees refused.
    EXPECT_TRUE(PckContentKeyStore::Parse(List("")).empty());
}

TEST(ContentKeyList, RefusesEverythingOutsideTheFormatByLineWithoutQuotingIt) {
    const std::string k(Key16);
    std::string many = List("");
    for (std::size_t i = 0; i <= PckContentKeyStore::MaxKeys; ++i) {
        many += "a" + std::to_string(i) + ".pck " + k + "\n";
    }
    struct Case {
        std::string List;
        std::string Says;
    };
    // Each input breaks one rule and stays inside the others. The name of 304 bytes makes a line
    // of 337, under the 512 allowed, so it is the name that is refused. The literal is split after
    // \x01 because the "e" that follows would be read as another hexadecimal digit. The NUL is
    // added as a char, since a C string would end there.
    const std::vector<Case> cases = {
        {"", "line 1: the list must begin with the line \"tarnesk-content-keys 1\""},
        {"models.pck " + k + "\n", "line 1: the list must begin"},
        {"\xEF\xBB\xBF" + List("models.pck " + k), "line 1: the list must begin"},
        {"tarnesk-content-keys 2\nmodels.pck " + k, "line 1: the list is of a format version"},
        {List("models.pck\n"), "line 2: a line holds an archive's file name and its key"},
        {List("models.pck" + k + "\n"), "line 2: a line holds an archive's file name and its key"},
        {List("models.pck " + k + " extra\n"), "line 2: a line holds"},
        {List("\ndata/models.pck " + k), "line 3: the archive's name is not the file name of a .pck"},
        {List("data\\models.pck " + k), "line 2: the archive's name is not"},
        {List("models.bin " + k), "line 2: the archive's name is not"},
        {List(".pck " + k), "line 2: the archive's name is not"},
        {List("mod\x01"
              "els.pck " +
              k),
         "line 2: the archive's name is not"},
        {List(std::string(300, 'a') + ".pck " + k), "line 2: the archive's name is not"},
        {List("models.pck " + k.substr(2)), "line 2: the key must be 32, 48 or 64 hexadecimal digits"},
        {List("models.pck " + k + "0011223344"), "line 2: the key must be"},
        {List("models.pck " + k.substr(1) + "g"), "line 2: the key must be"},
        {List("models.pck " + k + "\nMODELS.PCK " + k), "line 3: the archive has a key on an earlier line"},
        {List("models.pck " + k + std::string(600, ' ')), "line 2: a line is longer than 512 bytes"},
        {List(std::string("models.pck ") + '\0' + k), "line 2: the line holds a NUL character"},
        {many, "line 4098: the list holds more than 4096 keys"},
        {List(std::string(PckContentKeyStore::MaxListBytes, '#')), "larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Says);
        try {
            PckContentKeyStore::Parse(c.List);
            ADD_FAILURE() << "accepted";
        } catch (const InvalidDataError& failure) {
            const std::string message = failure.what();
            EXPECT_NE(message.find(c.Says), std::string::npos) << message;
            // The first eight digits stand for the key: a message that quoted the line from its
            // start would contain them or the archive's name.
            EXPECT_EQ(message.find(k.substr(0, 8)), std::string::npos) << message;
            EXPECT_EQ(message.find("models"), std::string::npos) << message;
        }
    }
}

TEST_F(ContentKeyStoreTest, StoredKeysAreFoundByArchiveNameAndAreNotInTheFileInTheClear) {
    // Recording begins before the list is stored, so the check for key digits at the end covers
    // the writing as well as the lookups.
    LogRecorder log;
    EXPECT_EQ(
        PckContentKeyStore::Store(file_, List("# the deployment's comment\nmodels.pck " + std::string(Key16) +
                                              "\ngfx.pck " + std::string(Key32) + "\n")),
        2u);

    const std::string stored = ReadText(file_);
    EXPECT_TRUE(Platform::LooksLikeProtectedData(
        std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size())));
    // The key could also leak as plain bytes, which the search for its digits would miss.
    const Bytes raw = FromHex(Key32);
    for (const std::string_view secret :
         {Key16, Key32, std::string_view("models.pck"), std::string_view("comment")}) {
        EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(stored.find(std::string(raw.begin(), raw.end())), std::string::npos);

    PckContentKeyStore store(file_);
    // The provider gets a store of its own, so the two read the file independently.
    const auto provider = PckContentKeyStore::ProviderOf(std::make_shared<PckContentKeyStore>(file_));
    struct Case {
        fs::path Asked;
        std::optional<Bytes> Key;
    };
    // Only the file name counts, in any case and after either kind of slash, and an ending .new or
    // .old is dropped first: "data\Models.pck.OLD" finds the key of models.pck. Other endings are
    // not dropped, so models.pck.tmp finds nothing, and neither does a .pkx.
    const std::vector<Case> cases = {
        {"models.pck", FromHex(Key16)},
        {folder_ / "client/data/MODELS.PCK", FromHex(Key16)},
        {folder_ / "client/data/models.pck.new", FromHex(Key16)},
        {"data\\Models.pck.OLD", FromHex(Key16)},
        {"gfx.pck", FromHex(Key32)},
        {"gfx.pkx", std::nullopt},
        {"sounds.pck", std::nullopt},
        {"models.pck.tmp", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Asked.string());
        EXPECT_EQ(store.Find(c.Asked), c.Key);
        EXPECT_EQ(provider(c.Asked), c.Key);
    }
    for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find(Key16.substr(0, 8)), std::string::npos) << line;
        EXPECT_EQ(line.find(Key32.substr(0, 8)), std::string::npos) << line;
    }
    // Two messages for sixteen lookups: each of the two stores read the file once and answered the
    // rest from memory.
    EXPECT_EQ(log.Containing("Content keys for 2 archives read from").size(), 2u);
}

TEST_F(ContentKeyStoreTest, AChangedFileIsReadAgainAndARefusedListLeavesTheStoredOne) {
    PckContentKeyStore store(file_);
    // The same store object is used to the end of the test, so this miss must not be remembered
    // once the file appears.
    EXPECT_EQ(store.Find("models.pck"), std::nullopt);

    PckContentKeyStore::Store(file_, List("models.pck " + std::string(Key16)));
    EXPECT_EQ(store.Find("models.pck"), FromHex(Key16));

    // Storing replaces the whole list and does not merge: models.pck now has the longer key.
    PckContentKeyStore::Store(file_,
                              List("models.pck " + std::string(Key24) + "\ngfx.pck " + std::string(Key32)));
    EXPECT_EQ(store.Find("models.pck"), FromHex(Key24));
    EXPECT_EQ(store.Find("gfx.pck"), FromHex(Key32));

    const std::string before = ReadText(file_);
    EXPECT_THROW(PckContentKeyStore::Store(file_, List("models.pck 0011")), InvalidDataError);
    {
        // Only protecting fails, and only inside this block. The list itself is valid here, so the
        // failure comes after parsing, and the stored file must still be untouched.
        const Platform::ScopedDataProtectionFault refused([](Platform::DataProtectionOperation operation) {
            return operation == Platform::DataProtectionOperation::Protect;
        });
        EXPECT_THROW(PckContentKeyStore::Store(file_, List("models.pck " + std::string(Key16))),
                     Platform::CryptographicError);
    }
    EXPECT_EQ(ReadText(file_), before);
    EXPECT_EQ(store.Find("models.pck"), FromHex(Key24));

    // Keys already read are dropped when the file goes.
    fs::remove(file_);
    EXPECT_EQ(store.Find("models.pck"), std::nullopt);
}

TEST_F(ContentKeyStoreTest, AFileThatCannotBeOpenedGivesNoKeysAndSaysWhyOnce) {
    const std::string list = List("models.pck " + std::string(Key16));
    struct Case {
        const char* Name;
        std::function<void(const fs::path& file)> Spoil;
        std::string Says;
    };
    const std::vector<Case> cases = {
        {"changed byte",
         [](const fs::path& file) {
             std::string bytes = ReadText(file);
             // Flipping the lowest bit is certain to change the byte, whatever its value.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             WriteText(file, bytes);
         },
         "protected by another user or key, or changed"},
        {"another user's key", [](const fs::path&) { fs::remove(Platform::DataProtectionKeyPath()); },
         "protected by another user or key, or changed"},
        {"plain list", [&](const fs::path& file) { WriteText(file, list); }, "not in protected form"},
        {"too large",
         [](const fs::path& file) {
             WriteText(file, std::string(PckContentKeyStore::MaxListBytes + 1024, 'x'));
         },
         ""},
        {"protected but not a list",
         [](const fs::path& file) {
             // Protected with the right entropy, this text opens correctly and fails only when
             // parsed, as its key has two digits. It is written directly because Store refuses
             // such a list.
             const std::string text = "tarnesk-content-keys 1\nmodels.pck 00";
             const auto blob = Platform::ProtectData(
                 std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                 std::span(reinterpret_cast<const std::uint8_t*>(PckContentKeyStore::Entropy.data()),
                           PckContentKeyStore::Entropy.size()));
             WriteText(file, std::string(blob.begin(), blob.end()));
         },
         "line 2: the key must be"},
        {"protected without the store's entropy",
         [&](const fs::path& file) {
             // The list is valid and the user's key is the right one; the missing entropy alone
             // makes the file impossible to open.
             const auto blob = Platform::ProtectData(
                 std::span(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
             WriteText(file, std::string(blob.begin(), blob.end()));
         },
         "protected by another user or key, or changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every case starts from a good file, spoils it, and only then makes a new store and
        // recorder, so nothing read or logged in an earlier case can count in this one.
        PckContentKeyStore::Store(file_, list);
        c.Spoil(file_);
        PckContentKeyStore store(file_);
        LogRecorder log(LogLevel::Warning);

        EXPECT_EQ(store.Find("models.pck"), std::nullopt);
        // The repeated lookup shows that the failure is remembered: the file has not changed, so
        // no second warning may follow.
        EXPECT_EQ(store.Find("models.pck"), std::nullopt);

        const auto warnings = log.StartingWith("Content keys in " + file_.string() + " not used: ");
        // Must stop the test on failure, because front() on an empty list is undefined.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings.front().find(c.Says), std::string::npos) << warnings.front();
        EXPECT_EQ(warnings.front().find(Key16.substr(0, 8)), std::string::npos);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
