#pragma once
// The message box of the platform: shown by the user interface when one is up, otherwise
// written to the standard error stream (there is no window system to ask before it). Tests
// record the boxes instead of showing them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher::Platform {

// The icon and buttons of a box, with the values of the Windows message box styles.
enum class MessageBoxStyle : unsigned { ErrorOk = 0x10, WarningOk = 0x30 };

struct MessageBoxRequest {
    std::string Text;
    std::string Caption;
    MessageBoxStyle Style = MessageBoxStyle::ErrorOk;
};

// Shows a box and returns when the user closed it. Failures of the presenter are raised.
using MessageBoxPresenter = std::function<void(const MessageBoxRequest& request)>;

// Shows the box through the installed presenter, or on the standard error stream.
void ShowMessageBox(std::string_view text, std::string_view caption, MessageBoxStyle style);

// Installs a presenter for the whole process while the object lives, then restores the one
// before it: the user interface while it runs, a recorder in tests.
class ScopedMessageBoxPresenter {
public:
    explicit ScopedMessageBoxPresenter(MessageBoxPresenter presenter);
    ~ScopedMessageBoxPresenter();
    ScopedMessageBoxPresenter(const ScopedMessageBoxPresenter&) = delete;
    ScopedMessageBoxPresenter& operator=(const ScopedMessageBoxPresenter&) = delete;

private:
    MessageBoxPresenter previous_;
};

// Records every box shown while it lives (tests).
class RecordingMessageBoxes {
public:
    RecordingMessageBoxes();
    const std::vector<MessageBoxRequest>& Shown() const { return shown_; }

private:
    std::vector<MessageBoxRequest> shown_;
    ScopedMessageBoxPresenter scope_;
};

}  // namespace QuendaLauncher::Platform
