// The game client's own settings files through the launcher's switches and language edit:
// whatever the bytes, a file is either refused or decodes to text that encodes back to the same
// bytes; each switch changes only its digits, and a second run of any edit changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Services/GameClient/ClientSettingsFile.h"
#include "QuendaLauncher/Services/GameClient/GameLanguageSync.h"
#include "QuendaLauncher/Services/GameClient/TarneskClientSettings.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzSeeds.h"

// The UTF-16 seeds pass their length, 20 and 4, because a plain literal would end at its first
// zero byte. The longer one is split before "0\0" so that the digit is not read as part of the
// octal escape before it.
std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "",
        "[Debug]\r\nCrashUploader = 0 \r\n[Integrations]\r\nDiscordPresence=000 ; x\r\n[UI]\r\nLanguage = es "
        "; n\r\n",
        "\xEF\xBB\xBF[ integrations ]\ndiscordpresence=0\n[]\n[UI]\n\n \n[Video]\nCrashUploader=0\rX\n",
        "[UI]\r\nLanguage =\r\n[UI]\nLanguage=en",
        std::string("\xFF\xFE[\0U\0I\0]\0\r\0\n\0L\0=\0"
                    "0\0",
                    20),
        std::string("\xFF\xFE\x00\xD8", 4),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = FuzzFailures::ReadOrRefuse([&] { return ClientSettingsFile::Decode(bytes, true); });
    if (!file) {
        return 0;
    }
    // Compares the whole file, so a lost byte order mark or a changed line ending fails too.
    if (ClientSettingsFile::Encode(*file) != bytes) {
        std::abort();
    }
    const std::u32string& text = file->Text;

    // The equal length is checked first, as the loop below reads both texts at the same index.
    const std::u32string crash = TarneskClientSettings::SwitchCrashUploaderOn(text);
    if (crash.size() != text.size() || TarneskClientSettings::SwitchCrashUploaderOn(crash) != crash) {
        std::abort();
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (crash[i] != text[i] && (text[i] != U'0' || crash[i] != U'1')) {
            std::abort();
        }
    }

    // No Result means that a switched-off value was found, and it must be a non-empty run of zeros
    // inside the text.
    const auto presence = TarneskClientSettings::FindDiscordPresenceValue(text);
    if (!presence.Result) {
        if (presence.Length == 0 || presence.Position + presence.Length > text.size() ||
            text.substr(presence.Position, presence.Length).find_first_not_of(U'0') != std::u32string::npos) {
            std::abort();
        }
        // The whole run becomes a single 1: "DiscordPresence=000" has length 3 and turns into
        // "DiscordPresence=1", two characters shorter.
        std::u32string switched = text.substr(0, presence.Position) + U'1';
        switched += text.substr(presence.Position + presence.Length);
        if (TarneskClientSettings::FindDiscordPresenceValue(switched).Result !=
            DiscordPresenceFileResult::AlreadyOn) {
            std::abort();
        }
    }

    // Holds for texts without a [UI] section as well: even the empty seed must read back "ru"
    // after the edit.
    const std::u32string language = GameLanguageSync::SetUiValue(text, "Language", U"ru");
    if (GameLanguageSync::ReadUiValue(language, "Language") != U"ru" ||
        GameLanguageSync::SetUiValue(language, "Language", U"ru") != language) {
        std::abort();
    }
    return 0;
}
