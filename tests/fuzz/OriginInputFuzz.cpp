// Outside text the origin layer reads: the state file, Content-Range values and URLs that
// are mapped between the primary origin and the mirror.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    return {"mirror\n638700000000000000",
            "mirror\r\n+42",
            "bytes 0-99/100",
            "bytes */5",
            "bytes 5-1/3",
            "https://download.tarnesk.com/_game/version.txt?a#b",
            "https://tarnesk.net:443/x",
            "https://u:p@[::1]/x"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    static TimerQueue timers(IClock::System());
    static OriginState state(IClock::System(), timers, {});
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto ticks = ParseOriginStateFile(text); ticks && (*ticks < 0 || size > 128)) {
        std::abort();
    }
    const auto range = ContentRange::Parse(text);
    if (range.Valid && ((range.Start < 0) != (range.End < 0))) {
        std::abort();
    }
    if (const auto uri = Uri::Parse(text)) {
        if (const auto primary = state.MapToPrimary(*uri)) {
            // A mapped URL stays on an origin host and maps back to itself.
            const auto again = Uri::Parse(state.MapToMirror(*primary).ToString());
            if (!again || !state.MapToPrimary(*again) ||
                state.MapToPrimary(*again)->ToString() != primary->ToString()) {
                std::abort();
            }
        }
        (void)state.RewriteUri(std::string(text));
    }
    return 0;
}
