/*
 * Hands each message box to the presenter held in one process-wide slot, or writes it to standard
 * error when the slot is empty. Scoped objects swap the slot's content and put back what they
 * found, so nested ones must end in reverse order of creation. The slot is touched only under its
 * mutex.
 */
#include "QuendaLauncher/Platform/MessageBox.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace QuendaLauncher::Platform {

namespace {

std::mutex& PresenterMutex() {
    static std::mutex mutex;
    return mutex;
}

MessageBoxPresenter& Presenter() {
    static MessageBoxPresenter presenter;
    return presenter;
}

void WriteToStandardError(const MessageBoxRequest& request) {
    const std::string text = request.Caption + "\n\n" + request.Text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void ShowMessageBox(std::string_view text, std::string_view caption, MessageBoxStyle style) {
    // Copied under the lock but called after it is released, so a presenter can show another box
    // without deadlocking on the mutex.
    MessageBoxPresenter presenter;
    {
        std::lock_guard lock(PresenterMutex());
        presenter = Presenter();
    }
    const MessageBoxRequest request{std::string(text), std::string(caption), style};
    if (presenter) {
        presenter(request);
    } else {
        WriteToStandardError(request);
    }
}

ScopedMessageBoxPresenter::ScopedMessageBoxPresenter(MessageBoxPresenter presenter) {
    std::lock_guard lock(PresenterMutex());
    previous_ = std::exchange(Presenter(), std::move(presenter));
}

ScopedMessageBoxPresenter::~ScopedMessageBoxPresenter() {
    std::lock_guard lock(PresenterMutex());
    Presenter() = std::move(previous_);
}

RecordingMessageBoxes::RecordingMessageBoxes()
    : scope_([this](const MessageBoxRequest& request) { shown_.push_back(request); }) {}

}  // namespace QuendaLauncher::Platform
