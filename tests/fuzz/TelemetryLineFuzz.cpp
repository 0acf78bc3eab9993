// What a game client sends on its telemetry pipe: the lines are the same however the bytes
// arrive, none holds a line end, and none is longer than the cap.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Services/Launch/TelemetryLineSplitter.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

constexpr std::size_t kCap = 16;

std::vector<std::string> Split(std::string_view bytes, std::size_t piece) {
    QuendaLauncher::TelemetryLineSplitter splitter(kCap);
    std::vector<std::string> lines;
    const auto onLine = [&lines](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        splitter.Feed(bytes.substr(at, piece), onLine);
    }
    splitter.Finish(onLine);
    return lines;
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    return {"event=stage stage=a\r\n",
            "\xEF\xBB\xBF"
            "a\rb\nc",
            "0123456789abcdefX\nok", "\n\r\n\r"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const auto whole = Split(received, received.size() + 1);
    for (const auto& line : whole) {
        if (line.empty() || line.size() > kCap || line.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
    }
    if (Split(received, 1) != whole || Split(received, 7) != whole) {
        std::abort();  // how the bytes were cut must not change the lines
    }
    return 0;
}
