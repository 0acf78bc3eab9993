// The announcement of the next game release: whatever the bytes, an accepted announcement names
// a positive version and a build id that is a plain file-name component, and reads back the same
// from its own text form.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Update/Prefetch/NextReleasePrefetch.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    return {"126+b7", " 126 + b7.x-Y_z \r\n",       "+b7", "0+b7", "126+..", "126+b 7", "2147483647+a",
            "-1+a",   "126+" + std::string(64, 'a')};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QuendaLauncher;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto release = NextReleasePrefetch::ParseAnnouncement(text);
    if (!release) {
        return 0;
    }
    const std::string& build = release->BuildId;
    if (release->Version <= 0 || build.empty() || build.size() > 64 ||
        build.find_first_not_of('.') == std::string::npos ||
        build.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
            std::string::npos) {
        std::abort();
    }
    if (NextReleasePrefetch::ParseAnnouncement(std::to_string(release->Version) + "+" + build) != release) {
        std::abort();
    }
    return 0;
}
