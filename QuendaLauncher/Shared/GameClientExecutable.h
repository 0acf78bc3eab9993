#pragma once
// Where a folder keeps the game client: "ZorazedIviduz.exe" directly or in "bin32".

#include <filesystem>
#include <string_view>

namespace QuendaLauncher::GameClientExecutable {

inline constexpr std::string_view FileName = "ZorazedIviduz.exe";
inline constexpr std::string_view SubFolder = "bin32";

// True when the folder holds the client executable as a file, directly or in "bin32".
bool Exists(const std::filesystem::path& folder);

}  // namespace QuendaLauncher::GameClientExecutable
