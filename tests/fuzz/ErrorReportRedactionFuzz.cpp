// Outside text (server messages, file names, log lines) through report redaction: never longer
// than its field, and no web address or home folder survives.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportRedaction.h"
#include "tests/fuzz/FuzzSeeds.h"

// Feeds arbitrary bytes as text to one fixed redactor and aborts when the result breaks a promise.
// Each input is redacted twice: under a small limit taken from its size, to test the length, and
// under a very large one, to search the result for leftovers. The seeds include a bare scheme, a
// nested one and an embedded NUL.
std::vector<std::string> TarneskFuzzSeeds() {
    return {"GET https://cdn.tarnesk.com/a.pck?token=x failed",
            R"(C:\Users\Bob\Desktop\a.txt)",
            "/home/ann/.local/share/Tarnesk/logs",
            "hthttps://x",
            "https://",
            "/root/;/Users/x",
            std::string("http://a\0b", 10),
            "😀😀😀"};
}

namespace {

bool IsAddressChar(char c) {
    // Every other byte, NUL included, counts as part of an address.
    return !(c == ' ' || (c >= '\t' && c <= '\r') || c == '<' || c == '>' || c == '"' || c == '\'');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    static const ErrorReportRedactor redactor(RedactedFolders{.Game = R"(D:\Games\Tarnesk)",
                                                              .Temp = "/tmp",
                                                              .LocalAppData = "/home/ann/.local/share",
                                                              .Profile = "/home/ann"});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Ranges from 1 to 64, never 0: 63 bytes give 64, 64 bytes give 1.
    const std::size_t limit = size % 64 + 1;
    const std::string redacted = redactor.Redact(text, limit);
    // The limit counts UTF-16 units: an emoji is four UTF-8 bytes but two units.
    if (Utf16Length(redacted) > limit) {
        std::abort();
    }
    const std::string whole = redactor.Redact(text, 1 << 20);
    for (const std::string_view scheme : {"http://", "https://"}) {
        for (std::size_t at = 0; (at = FindIgnoringAsciiCase(whole, scheme, at)) != std::string::npos; ++at) {
            if (at + scheme.size() < whole.size() && IsAddressChar(whole[at + scheme.size()])) {
                std::abort();
            }
        }
    }
    for (const std::string_view home : {"/home/", "/root/", "/Users/"}) {
        for (std::size_t at = 0; (at = whole.find(home, at)) != std::string::npos; ++at) {
            const std::size_t next = at + home.size();
            // A comma or semicolon also ends the folder name: "/root/;" passes, "/Users/x" aborts.
            if (next < whole.size() && whole[next] != '"' && whole[next] != '\'' && whole[next] != ',' &&
                whole[next] != ';' && IsAddressChar(whole[next])) {
                std::abort();
            }
        }
    }
    return 0;
}
