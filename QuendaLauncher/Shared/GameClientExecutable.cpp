/*
 * Looks for the client in the folder, then in its subfolder; a file system error counts as not
 * found.
 */
#include "QuendaLauncher/Shared/GameClientExecutable.h"

#include <system_error>

namespace QuendaLauncher::GameClientExecutable {

bool Exists(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / FileName, error) ||
           std::filesystem::is_regular_file(folder / SubFolder / FileName, error);
}

}  // namespace QuendaLauncher::GameClientExecutable
