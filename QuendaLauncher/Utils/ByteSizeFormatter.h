#pragma once
// The one way byte counts are shown to the player and in logs: "512 B", "1.5 KB", "3.2 MB",
// "1.25 GB" (steps of 1024), with a point as decimal separator whatever the machine's locale.

#include <cstdint>
#include <string>

namespace QuendaLauncher {

class ByteSizeFormatter {
public:
    // Below 1024 (negative counts too) the whole count in B; then KB and MB with one decimal
    // and GB with two, rounded half away from zero.
    static std::string Format(std::int64_t bytes);
};

}  // namespace QuendaLauncher
