#pragma once
// The system's folder picker: asks the player for one folder, modal over a window, and hands back
// the picked folder's file address ("file:///..."). The desktop's picker in the product; tests
// script their own.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "QuendaLauncher/Platform/TaskbarProgress.h"

namespace QuendaLauncher::Platform {

struct FolderPickRequest {
    std::string Title;
    // Where the picker opens; a folder that does not exist leaves the choice to the picker.
    std::filesystem::path StartFolder;
    // The window the picker is modal over; 0: none.
    WindowHandle Owner = 0;
};

class IFolderPicker {
public:
    virtual ~IFolderPicker() = default;
    // Shows the picker and returns at once. done runs once, on the UI thread, when the picker has
    // closed: with the picked folder's address, with none when nothing was picked, or with the
    // failure when the picker could not be shown. UI thread only.
    virtual void Pick(
        const FolderPickRequest& request,
        std::function<void(std::optional<std::string> address, std::exception_ptr failure)> done) = 0;
};

}  // namespace QuendaLauncher::Platform
