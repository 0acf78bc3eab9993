// Outside text through the safe path gate: either a clear refusal or a path under the root.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/SafePath.h"
#include "tests/fuzz/FuzzSeeds.h"

std::vector<std::string> TarneskFuzzSeeds() {
    return {"data/models.pck", "a\\b\\c.txt", "../x", "C:/x", "a/./b", "a//b", std::string("a\0b", 3)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path root = "/game/root";
    try {
        const auto resolved = QuendaLauncher::ResolveUnderRoot(
            root, std::string_view(reinterpret_cast<const char*>(data), size));
        const auto relative = resolved.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..")
            std::abort();
    } catch (const QuendaLauncher::InvalidDataError&) {
    }
    return 0;
}
