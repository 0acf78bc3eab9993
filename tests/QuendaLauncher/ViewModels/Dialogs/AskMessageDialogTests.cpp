/*
 * Follows a coroutine that asks a question through a message dialog and waits for the answer. The
 * fake dialog stores the callback, so the flow stays suspended until the test calls it. The flow
 * writes the answer to the test's optional and raises a flag when its frame is destroyed, which
 * tells a flow that went on from one that was only freed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher {
namespace {

using Testing::ProcessEventsUntil;

// Holds the dialog open until the test answers it.
struct RecordingDialogs : IMessageDialogs {
    void Show(const MessageDialogRequest& request, QObject* owner,
              std::function<void(MessageDialogResult)> done) override {
        Shown = request;
        Owner = owner;
        Done = std::move(done);
    }
    std::optional<MessageDialogRequest> Shown;
    QObject* Owner = nullptr;
    std::function<void(MessageDialogResult)> Done;
};

struct FrameGuard {
    bool& Freed;
    ~FrameGuard() { Freed = true; }
};

Task<void> AskToRemove(IMessageDialogs& dialogs, const Dispatcher& ui,
                       std::shared_ptr<const ViewModelLifetime> lifetime, QObject* owner,
                       std::optional<MessageDialogResult>& answer, bool& freed) {
    // Destroyed with the frame, whether the coroutine ran to its end or was dropped while
    // suspended.
    FrameGuard guard{freed};
    MessageDialogRequest request{"Uninstall", "Remove all game files from disk?", MessageDialogKind::Warning,
                                 MessageDialogButtons::YesNo};
    answer = co_await AskMessageDialog(dialogs, ui, std::move(lifetime), std::move(request), owner);
}

TEST(AskMessageDialog, AFlowWaitsForTheAnswerAndGoesOnWithItOnTheUiThread) {
    Dispatcher ui;
    auto lifetime = std::make_shared<ViewModelLifetime>();
    RecordingDialogs dialogs;
    QObject owner;
    std::optional<MessageDialogResult> answer;
    bool freed = false;
    AskToRemove(dialogs, ui, lifetime, &owner, answer, freed).Start([](std::exception_ptr) {});
    ASSERT_TRUE(dialogs.Shown.has_value());
    EXPECT_EQ(dialogs.Shown->Title, "Uninstall");
    EXPECT_EQ(dialogs.Shown->Buttons, MessageDialogButtons::YesNo);
    EXPECT_EQ(dialogs.Owner, &owner);
    EXPECT_FALSE(answer.has_value());

    dialogs.Done(MessageDialogResult::Yes);
    // The answer is taken up while events are processed, so it is read only after the frame has
    // gone.
    ASSERT_TRUE(ProcessEventsUntil([&] { return freed; }));
    EXPECT_EQ(answer, MessageDialogResult::Yes);
}

TEST(AskMessageDialog, AnAnswerAfterTheViewModelWentFreesTheFlowWithoutGoingOn) {
    Dispatcher ui;
    auto lifetime = std::make_shared<ViewModelLifetime>();
    RecordingDialogs dialogs;
    std::optional<MessageDialogResult> answer;
    bool freed = false;
    AskToRemove(dialogs, ui, lifetime, nullptr, answer, freed).Start([](std::exception_ptr) {});
    // Ended before the answer comes: the frame still has to be freed, but the assignment after
    // co_await must not run.
    lifetime->End();
    dialogs.Done(MessageDialogResult::No);
    ASSERT_TRUE(ProcessEventsUntil([&] { return freed; }));
    EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace QuendaLauncher
