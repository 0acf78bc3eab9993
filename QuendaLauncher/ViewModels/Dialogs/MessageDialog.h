#pragma once
// What a view model asks the player through the launcher's message dialog: the icon, the buttons
// and the answer, with the values the dialog's callers compare. The texts are English; the
// dialog translates them when it shows them.

#include <cstdint>
#include <functional>
#include <string>

namespace QuendaLauncher {

enum class MessageDialogKind : std::int32_t { Info = 0, Warning = 1, Error = 2 };

// RetryClose answers Yes for Retry and No for Close.
enum class MessageDialogButtons : std::int32_t { Ok = 0, YesNo = 1, RetryClose = 2 };

enum class MessageDialogResult : std::int32_t { Ok = 0, Yes = 1, No = 2 };

struct MessageDialogRequest {
    std::string Title;
    std::string Message;
    MessageDialogKind Kind = MessageDialogKind::Info;
    MessageDialogButtons Buttons = MessageDialogButtons::Ok;
};

}  // namespace QuendaLauncher
