#pragma once
// The folders the update engine's parts work in, read at each use: the client folder may change
// between two operations of one engine.

#include <filesystem>
#include <functional>

namespace QuendaLauncher {

struct EngineFolders {
    // The client folder that every operation works on.
    std::function<std::filesystem::path()> Client;
    // The profile's folder of cached release metadata, file checks and install packages.
    std::function<std::filesystem::path()> Verify;
};

}  // namespace QuendaLauncher
