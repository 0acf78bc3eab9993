/*
 * Pins down the wrapping of server list files: a magic, a 16-byte nonce and the content enciphered
 * by a stream cipher. Transform is checked alone against known vectors, then TryDecrypt against
 * fixed bytes, and then Encrypt and TryDecrypt against each other. The last two tests cover the
 * probe, which searches a file for the magic and remembers its answer until the file changes.
 */
#include "QuendaLauncher/Services/Servers/ServerListCipher.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/MarkedUtf16.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::MarkedUtf16;
using Testing::TempDirectory;
using Testing::WriteText;

// Takes two digits at a time, so "b71a" gives the bytes 0xB7 and 0x1A; an odd last digit is
// ignored.
std::string FromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The unsigned type matters: with a signed char, a byte of 0x80 or more would shift to a
    // negative index into kDigits.
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

// A view of the string's own storage, through which Transform changes the text in place. The
// string must not be resized while the span is in use.
std::span<std::uint8_t> Bytes(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

const std::size_t kMagic = ServerListCipher::Magic.size();

TEST(ServerListCipher, TheStreamCipherMatchesItsPublishedVectors) {
    struct Case {
        std::string_view Key;
        std::string_view Plain;
        std::string_view CipherHex;
    };
    // These are the widely known RC4 vectors, run with no key stream dropped.
    for (const Case& c : {Case{"Key", "Plaintext", "bbf316e8d940af0ad3"}, Case{"Wiki", "pedia", "1021bf0420"},
                          Case{"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"}}) {
        std::string data(c.Plain);
        ServerListCipher::Transform({reinterpret_cast<const std::uint8_t*>(c.Key.data()), c.Key.size()}, 0,
                                    Bytes(data));
        EXPECT_EQ(ToHex(data), c.CipherHex) << c.Key;
    }
    // Dropping key stream is skipping it: the tail of an undropped run over zeros.
    const std::string key = "drop";
    const auto keySpan = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    // Enciphering zeros yields the key stream itself, so the last 8 of these 1,032 bytes are what
    // a run that drops 1,024 has to begin with.
    std::string longRun(1024 + 8, '\0');
    ServerListCipher::Transform(keySpan, 0, Bytes(longRun));
    std::string dropped(8, '\0');
    ServerListCipher::Transform(keySpan, 1024, Bytes(dropped));
    EXPECT_EQ(dropped, longRun.substr(1024));
}

TEST(ServerListCipher, ReadsAFileWrittenInTheClientsFormat) {
    // Magic, the nonce 00 01 .. 0f, and "\xFF\xFE" + "Tarnesk\r\n" in UTF-16 LE enciphered with the
    // format key and that nonce after 1,024 dropped key-stream bytes.
    std::string nonce;
    for (int i = 0; i < 16; ++i) {
        nonce += static_cast<char>(i);
    }
    // Fixed bytes guard the format itself: a change made alike in Encrypt and TryDecrypt would
    // pass the round trip below but fail here. The 20 enciphered bytes are the 2-byte mark and 9
    // characters of 2 bytes.
    const std::string file =
        std::string(ServerListCipher::Magic) + nonce + FromHex("b71af5d66a065ff7eaebff63d6fe6b23e4c57f81");
    std::string plain;
    ASSERT_TRUE(ServerListCipher::TryDecrypt(file, plain));
    EXPECT_EQ(plain, MarkedUtf16("Tarnesk\r\n"));
}

TEST(ServerListCipher, WrapsAndUnwraps) {
    for (const std::string& content :
         {MarkedUtf16(""), MarkedUtf16("Tarnesk\r\nTarnesk\t29030:game.example:1\t1\r\n"),
          MarkedUtf16(std::string(5000, 'x'))}) {
        const std::string wrapped = ServerListCipher::Encrypt(content);
        // The cipher adds no padding, so the size grows by the magic and the nonce alone; the
        // empty text still has its 2-byte mark to encipher.
        EXPECT_EQ(wrapped.size(), kMagic + 16 + content.size());
        EXPECT_TRUE(ServerListCipher::HasMagic(wrapped));
        EXPECT_NE(wrapped.substr(kMagic + 16), content);
        std::string plain;
        EXPECT_TRUE(ServerListCipher::TryDecrypt(wrapped, plain));
        EXPECT_EQ(plain, content);
    }
    const std::string content = MarkedUtf16("same");
    // Equal content has to give different bytes, because each call to Encrypt uses a nonce of its
    // own.
    EXPECT_NE(ServerListCipher::Encrypt(content).substr(kMagic),
              ServerListCipher::Encrypt(content).substr(kMagic));
}

TEST(ServerListCipher, RefusesWhatDoesNotUnwrapToMarkedText) {
    struct Case {
        const char* Name;
        std::string Bytes;
        bool Answer;
        // True where the output has to equal the input, also on some refusals; the starting value
        // "stale" shows that it was really written. False leaves the output unchecked.
        bool Unchanged;
    };
    const std::string magic(ServerListCipher::Magic);
    const std::vector<Case> cases = {
        {"plain text passes as it is", MarkedUtf16("plain"), true, true},
        {"empty passes as plain", "", true, true},
        {"magic, nonce and one byte", magic + std::string(16, 'n') + "x", false, true},
        {"magic alone", magic, false, true},
        {"content without the mark", ServerListCipher::Encrypt("no mark here"), false, false},
    };
    for (const Case& c : cases) {
        std::string result = "stale";
        EXPECT_EQ(ServerListCipher::TryDecrypt(c.Bytes, result), c.Answer) << c.Name;
        if (c.Unchanged) {
            EXPECT_EQ(result, c.Bytes) << c.Name;
        }
    }
    EXPECT_FALSE(ServerListCipher::HasMagic(magic.substr(0, kMagic - 1)));
    EXPECT_FALSE(ServerListCipher::HasMagic(""));
}

TEST(ServerListFileProbe, FindsTheMagicAnywhereAndRereadsOnlyAChangedFile) {
    TempDirectory temp;
    ServerListFileProbe probe;
    EXPECT_FALSE(probe.IsFileEncrypted(temp / "missing.exe"));

    // The magic across the probe's 1 MiB read blocks, and in the middle of a small file.
    std::string large(1 << 20, 'x');
    // The first 5 bytes of the magic end the first block and the rest begins the next, so a probe
    // that searched each block by itself would miss it.
    large.replace(large.size() - 5, 5, ServerListCipher::Magic.substr(0, 5));
    large += std::string(ServerListCipher::Magic.substr(5)) + "tail";
    WriteText(temp / "large.exe", large);
    EXPECT_TRUE(probe.IsFileEncrypted(temp / "large.exe"));

    WriteText(temp / "client.exe", "MZ...." + std::string(ServerListCipher::Magic) + "....");
    EXPECT_TRUE(probe.IsFileEncrypted(temp / "client.exe"));

    int reads = 0;
    // Returning 0 lets the operation go ahead, so this hook just counts reads. It stays in force
    // to the end of the test and also sees the reread after the file is rewritten.
    Platform::ScopedFileFault counter([&](Platform::FileOperation operation, const fs::path&) {
        reads += operation == Platform::FileOperation::Read;
        return 0;
    });
    EXPECT_TRUE(probe.IsFileEncrypted(temp / "client.exe"));
    EXPECT_EQ(reads, 0);

    WriteText(temp / "client.exe", "MZ.... no list here");
    EXPECT_FALSE(probe.IsFileEncrypted(temp / "client.exe"));
    EXPECT_GT(reads, 0);
}

TEST(ServerListFileProbe, AFileThatCannotBeReadAnswersNo) {
    TempDirectory temp;
    // The file does hold the magic, so the answer no can come from nothing but the failed read.
    WriteText(temp / "client.exe", std::string(ServerListCipher::Magic));
    ServerListFileProbe probe;
    Platform::ScopedFileFault denied([](Platform::FileOperation operation, const fs::path&) {
        return operation == Platform::FileOperation::Read ? EACCES : 0;
    });
    EXPECT_FALSE(probe.IsFileEncrypted(temp / "client.exe"));
}

}  // namespace
}  // namespace QuendaLauncher
