#pragma once
// Private folders of the current user: the launcher's session objects (single-instance lock,
// show-window socket) live where no other user can reach, create or replace them.

#include <filesystem>

namespace QuendaLauncher::Platform {

// Creates the folder (mode 0700) when missing and makes sure it is a real folder, not a link,
// owned by the current user; permission bits for others are removed. Fails with
// AccessDeniedError when the folder belongs to another user or is not a folder.
void EnsurePrivateDirectory(const std::filesystem::path& path);

// "Tarnesk" in the user's runtime folder, made private with EnsurePrivateDirectory. A runtime
// folder that the launcher makes itself (missing, or the fallback in the shared temporary
// folder) is made private as well.
std::filesystem::path SessionObjectsDirectory();

}  // namespace QuendaLauncher::Platform
