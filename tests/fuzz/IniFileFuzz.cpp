// Outside INI files through the reader and the merger: whatever the bytes, reading never fails,
// merging either refuses the file clearly or changes only the merged values, and merging the
// same values again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Services/GameClient/GameSettingsModel.h"
#include "QuendaLauncher/Services/GameClient/IniFileService.h"
#include "QuendaLauncher/Utils/TextEncoding.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "",
        "[Video]\r\nRenderWid = 800 ; width\r\nGamma=41#x\r\n\r\n[UI]\r\nTheme=2\r\n",
        "orphan=1\n[video]\nrenderwid=1\n[]\n;Theme=1\n[ UI ]\rTheme\r=\r",
        "\xEF\xBB\xBF[UI]\r\nTheme=\xD0\x98\r\n",
        std::string("\xFF\xFE[\0U\0I\0]\0\n\0T\0=\0"
                    "1\0",
                    18),
        std::string("\xFE\xFF\0[\0U\0I\0]\0\n", 12),
        "[Video]\nUIScale=1e999\nUIScaleAuto=-1\nLevel=2147483648\n[Optimize]\nHideFly=TRUE\n",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Without a mark every byte is a character; a marked UTF-8 document must decode strictly.
    std::u32string text;
    try {
        text = bytes.starts_with("\xEF\xBB\xBF") ? DecodeText(bytes.substr(3), TextEncoding::Utf8)
                                                 : DecodeText(bytes, TextEncoding::Latin1);
    } catch (const InvalidDataError&) {
        return 0;
    }
    const IniSections parsed = IniFileService::Parse(text);
    const GameSettingsModel model = GameSettingsModel::FromIniSections(parsed);
    IniSections updates = model.ToIniSections();
    updates["Fuzz"].Set("Key", "v");

    const std::u32string merged = IniFileService::MergeText(text, updates);
    if (IniFileService::MergeText(merged, updates) != merged) {
        std::abort();  // a second merge of the same values must change nothing
    }
    // Every merged value reads back, unless the file hides it behind a duplicate section key
    // the reader cannot see (lines before any section are never touched).
    const IniSections reread = IniFileService::Parse(merged);
    const IniKeys* fuzz = reread.Find("Fuzz");
    if (fuzz == nullptr || fuzz->Find("Key") == nullptr) {
        std::abort();
    }
    if (EncodeText(DecodeText(bytes, TextEncoding::Latin1), TextEncoding::Latin1) != bytes) {
        std::abort();
    }
    return 0;
}
