// What a show-window pipe client sends, in any encoding: the first line is decided once and
// for all, whether it is read whole or byte by byte, and it is always valid UTF-8 after a
// byte-order mark picked a wide encoding.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/ShowWindowPipe.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    return {"show\r\n",
            "play",
            "\xEF\xBB\xBFshow\n",
            "\xFF\xFEs\0h\0o\0w\0\r\0\n\0"s,
            "\0\0\xFE\xFF\0\0\0p\0\0\0l\0\0\0a\0\0\0y"s,
            "\xFE\xFF\xD8\x3D\xDE\x00\0\n"s};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using QuendaLauncher::DecodePipeLine;
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const auto whole = DecodePipeLine(received, true);
    if (!whole.Complete) {
        std::abort();  // the end of the stream always decides
    }
    for (std::size_t cut = 0; cut <= received.size(); ++cut) {
        const auto early = DecodePipeLine(received.substr(0, cut), false);
        if (early.Complete && early.Text != whole.Text) {
            std::abort();  // more bytes must not change a line already decided
        }
    }
    const bool wide = received.starts_with("\xFF\xFE") || received.starts_with("\xFE\xFF") ||
                      received.starts_with(std::string_view("\0\0\xFE\xFF", 4));
    if (wide && whole.Text) {
        for (std::size_t at = 0; at < whole.Text->size();) {
            const auto c = QuendaLauncher::DecodeUtf8At(*whole.Text, at);
            if (!c.Valid) {
                std::abort();
            }
            at += c.Length;
        }
    }
    return 0;
}
