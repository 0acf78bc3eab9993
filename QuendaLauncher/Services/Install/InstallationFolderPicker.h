#pragma once
// Turns what the user interface's folder picker gives (the picked folder's file address) into a
// local path, or into a message for the player; the picker itself shows nothing.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace QuendaLauncher {

class InstallationFolderPicker {
public:
    static constexpr std::string_view NotLocalMessage =
        "Choose a folder on a local drive or a network share.";
    static constexpr std::string_view NoPathMessage = "The selected folder does not have a usable file path.";

    // The file-system path of an absolute "file:" address ("file:///games/x", "file:/games/x";
    // another host gives "//host/path"). Raises ArgumentError with one of the messages above.
    static std::filesystem::path GetLocalPath(std::optional<std::string_view> address);

    // Runs the picker (which blocks until the player picks a folder's address or cancels with
    // none) and hands the picked folder's path to receivePath. A cancellation ends quietly; an
    // argument, input/output, access or invalid-operation failure of either step goes to
    // handleError; other failures reach the caller.
    static void Pick(const std::function<std::optional<std::string>()>& picker,
                     const std::function<void(const std::filesystem::path&)>& receivePath,
                     const std::function<void(const std::exception&)>& handleError);
};

}  // namespace QuendaLauncher
