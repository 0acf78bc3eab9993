#pragma once
// The game release that the update sources announce before it becomes current, and how far
// the advance download of its objects has come.

#include <cstdint>
#include <string>

namespace QuendaLauncher {

struct NextGameRelease {
    std::int32_t Version = 0;  // greater than 0
    std::string BuildId;       // 1 to 64 of ASCII letters, digits, '-', '.' and '_'

    friend bool operator==(const NextGameRelease&, const NextGameRelease&) = default;
};

struct GamePrefetchProgress {
    std::int32_t Version = 0;  // the announced release
    std::int32_t DoneItems = 0;
    std::int32_t TotalItems = 0;
    std::int64_t DoneBytes = 0;
    std::int64_t TotalBytes = 0;
    bool Complete = false;

    friend bool operator==(const GamePrefetchProgress&, const GamePrefetchProgress&) = default;
};

}  // namespace QuendaLauncher
