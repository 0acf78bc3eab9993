#pragma once
// The folder picker of the desktop, through the toolkit's folder dialog (QtQuick.Dialogs).

#include "QuendaLauncher/Platform/FolderPicker.h"

class QQmlEngine;

namespace QuendaLauncher::Platform {

class QtFolderPicker final : public IFolderPicker {
public:
    // The dialogs are made in engine, which outlives the picker.
    explicit QtFolderPicker(QQmlEngine& engine) : engine_(engine) {}

    void Pick(const FolderPickRequest& request,
              std::function<void(std::optional<std::string>, std::exception_ptr)> done) override;

private:
    QQmlEngine& engine_;
};

}  // namespace QuendaLauncher::Platform
