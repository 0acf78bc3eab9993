/*
 * Opens real dialog windows in a QML engine and checks their answers, buttons, icons, text layout
 * and translation. The fixture shows a dialog and waits until it is exposed; a test then clicks an
 * item found by its object name, or closes the window, and pumps events until the callback has
 * filled an optional. That optional is shared fixture state, so a test that reads answers from
 * several dialogs has to clear it before each one. The last test goes through MessageDialogs
 * instead and finds its window among the application's top-level windows.
 */
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>
#include <optional>

#include "QuendaLauncher/Localization/L.h"
#include "QuendaLauncher/Views/LauncherMessageDialog.h"
#include "QuendaLauncher/Views/ViewEngine.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher {
namespace {

using Testing::QuickWindowHarness;

// The ways a test ends a dialog. The first four are clicks on items inside the window; SystemClose
// calls close() on the window itself.
enum class Action { Affirmative, Negative, Ok, CloseCross, SystemClose };

// Gives the object name that ClickItem looks up. Null means there is nothing to click, and the
// caller closes the window instead.
const char* ButtonOf(Action action) {
    switch (action) {
        case Action::Affirmative:
            return "affirmativeButton";
        case Action::Negative:
            return "negativeButton";
        case Action::Ok:
            return "okButton";
        case Action::CloseCross:
            return "closeButton";
        case Action::SystemClose:
            break;
    }
    return nullptr;
}

// A left click in the middle of the dialog's item, through its window's scene.
bool ClickItem(QQuickWindow* window, const char* name) {
    auto* item = window->findChild<QQuickItem*>(name);
    // findChild also returns hidden items, so visibility is checked separately. Returning false
    // makes the caller's assertion fail instead of sending a click to a place where no button is
    // shown.
    if (item == nullptr || !item->isVisible()) {
        return false;
    }
    // The centre is taken in the item's own coordinates and then mapped to the scene: an unscaled
    // 80 by 30 item at (100, 200) is clicked at (140, 215).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    QCoreApplication::processEvents();
    return true;
}

class MessageDialogWindow : public ::testing::Test {
protected:
    void SetUp() override { PrepareViewEngine(engine_); }

    // Opens the dialog, over an owner window when asked, and waits until it is on the screen.
    std::unique_ptr<LauncherMessageDialog> Open(const MessageDialogRequest& request, bool withOwner) {
        // The owner is made once per test and reused by later dialogs, so it must not be closed
        // between them.
        if (withOwner && !owner_) {
            owner_ = std::make_unique<QQuickWindow>();
            owner_->resize(640, 480);
            owner_->show();
            QuickWindowHarness::ProcessEventsUntil([this] { return owner_->isExposed(); });
        }
        auto dialog = std::make_unique<LauncherMessageDialog>(request);
        const bool opened = dialog->Open(engine_, withOwner ? owner_.get() : nullptr,
                                         [this](MessageDialogResult result) { answer_ = result; });
        // A non-fatal check, because a fatal assertion needs a function that returns void. The
        // dialog is returned even when opening failed, so callers check Window() for null
        // themselves.
        EXPECT_TRUE(opened);
        if (opened) {
            QQuickWindow* window = dialog->Window();
            EXPECT_TRUE(QuickWindowHarness::ProcessEventsUntil([window] { return window->isExposed(); }));
        }
        return dialog;
    }

    // Members are destroyed in reverse order, so the engine outlives the owner window. The dialogs
    // are locals of the tests and go before both.
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> owner_;
    // Empty until the callback runs, which keeps "no answer yet" apart from every real answer.
    std::optional<MessageDialogResult> answer_;
};

TEST_F(MessageDialogWindow, AnswersEachButtonAndEachCloseWithAndWithoutAnOwner) {
    using B = MessageDialogButtons;
    using R = MessageDialogResult;
    // Each row is one dialog, opened and ended once. RetryClose reports Yes for its affirmative
    // button and No for its negative one, like YesNo. Only SystemClose depends on the owner: for
    // YesNo it gives No without one and Ok with one.
    const struct {
        B Buttons;
        Action Do;
        bool Owner;
        R Answer;
    } cases[] = {
        {B::Ok, Action::Ok, false, R::Ok},
        {B::Ok, Action::Ok, true, R::Ok},
        {B::Ok, Action::CloseCross, false, R::Ok},
        {B::Ok, Action::CloseCross, true, R::Ok},
        {B::Ok, Action::SystemClose, false, R::Ok},
        {B::Ok, Action::SystemClose, true, R::Ok},
        {B::YesNo, Action::Affirmative, false, R::Yes},
        {B::YesNo, Action::Affirmative, true, R::Yes},
        {B::YesNo, Action::Negative, false, R::No},
        {B::YesNo, Action::Negative, true, R::No},
        {B::YesNo, Action::CloseCross, false, R::No},
        {B::YesNo, Action::CloseCross, true, R::No},
        {B::YesNo, Action::SystemClose, false, R::No},
        // Closed without an answer, a modal dialog gives the first answer.
        {B::YesNo, Action::SystemClose, true, R::Ok},
        {B::RetryClose, Action::Affirmative, false, R::Yes},
        {B::RetryClose, Action::Affirmative, true, R::Yes},
        {B::RetryClose, Action::Negative, false, R::No},
        {B::RetryClose, Action::Negative, true, R::No},
        {B::RetryClose, Action::CloseCross, false, R::No},
        {B::RetryClose, Action::CloseCross, true, R::No},
        {B::RetryClose, Action::SystemClose, false, R::No},
        {B::RetryClose, Action::SystemClose, true, R::Ok},
    };
    for (const auto& c : cases) {
        // Names the failing row, with the enumerators as numbers; action 4 is SystemClose.
        SCOPED_TRACE(testing::Message()
                     << "buttons " << int(c.Buttons) << ", action " << int(c.Do) << ", owner " << c.Owner);
        // Without this, the previous row's answer would satisfy the wait below at once and be
        // compared with this row's expectation.
        answer_.reset();
        auto dialog = Open({"Question", "Go on?", MessageDialogKind::Warning, c.Buttons}, c.Owner);
        QQuickWindow* window = dialog->Window();
        ASSERT_NE(window, nullptr);
        if (c.Owner) {
            EXPECT_EQ(window->transientParent(), owner_.get());
            EXPECT_EQ(window->modality(), Qt::WindowModal);
        } else {
            EXPECT_EQ(window->transientParent(), nullptr);
            EXPECT_EQ(window->modality(), Qt::NonModal);
        }
        if (const char* button = ButtonOf(c.Do)) {
            ASSERT_TRUE(ClickItem(window, button));
        } else {
            window->close();
        }
        // The answer may arrive only after further events. The fatal assertion also keeps the next
        // line from reading an empty optional.
        ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([this] { return answer_.has_value(); }));
        EXPECT_EQ(*answer_, c.Answer);
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_F(MessageDialogWindow, ShowsTheButtonsOfItsSetAndOneIconForItsKind) {
    // The Ok set has null labels; they are never read, since the label checks run only for sets
    // without an OK button.
    const struct {
        MessageDialogButtons Buttons;
        const char* Affirmative;
        const char* Negative;
        bool Ok;
    } sets[] = {{MessageDialogButtons::Ok, nullptr, nullptr, true},
                {MessageDialogButtons::YesNo, "Yes", "No", false},
                {MessageDialogButtons::RetryClose, "Retry", "Close", false}};
    const struct {
        MessageDialogKind Kind;
        const char* Icon;
    } kinds[] = {{MessageDialogKind::Info, "infoIcon"},
                 {MessageDialogKind::Warning, "warningIcon"},
                 {MessageDialogKind::Error, "errorIcon"}};
    for (const auto& set : sets) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.Icon);
            auto dialog = Open({"Title", "Message", kind.Kind, set.Buttons}, false);
            QQuickWindow* window = dialog->Window();
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->size(), QSize(348, 275));
            EXPECT_EQ(window->title(), QString("Title"));
            const auto find = [window](const char* name) { return window->findChild<QQuickItem*>(name); };
            // Checks all three icons, so a second visible one fails too: for Warning, only
            // warningIcon may be visible.
            for (const char* icon : {"infoIcon", "warningIcon", "errorIcon"}) {
                EXPECT_EQ(find(icon)->isVisible(), QString(icon) == kind.Icon) << icon;
            }
            EXPECT_EQ(find("okButton")->isVisible(), set.Ok);
            EXPECT_EQ(find("affirmativeButton")->isVisible(), !set.Ok);
            EXPECT_EQ(find("negativeButton")->isVisible(), !set.Ok);
            if (!set.Ok) {
                EXPECT_EQ(find("affirmativeButton")->property("text").toString(), QString(set.Affirmative));
                EXPECT_TRUE(find("affirmativeButton")->property("isPrimary").toBool());
                EXPECT_EQ(find("negativeButton")->property("text").toString(), QString(set.Negative));
                EXPECT_FALSE(find("negativeButton")->property("isPrimary").toBool());
            } else {
                EXPECT_TRUE(find("okButton")->property("isPrimary").toBool());
            }
            // Called directly, so it does not depend on the OK button being visible in the
            // two-button sets.
            dialog->okClick();
        }
    }
}

TEST_F(MessageDialogWindow, ALongMessageScrollsAndALongTitleEndsInAnEllipsis) {
    std::string message;
    // Thirty lines overflow the 138 high message area as soon as a line is taller than 4.6.
    for (int line = 0; line < 30; ++line) {
        message += "A line of a long message.\n";
    }
    auto dialog = Open({"A title far too long to fit on the title line of this dialog", message,
                        MessageDialogKind::Info, MessageDialogButtons::Ok},
                       false);
    QQuickWindow* window = dialog->Window();
    ASSERT_NE(window, nullptr);
    auto* scroller = window->findChild<QQuickItem*>("messageScroller");
    ASSERT_NE(scroller, nullptr);
    EXPECT_DOUBLE_EQ(scroller->height(), 138);
    EXPECT_GT(scroller->property("contentHeight").toDouble(), 138);
    EXPECT_TRUE(window->findChild<QQuickItem*>("messageScrollBar")->isVisible());
    EXPECT_TRUE(window->findChild<QQuickItem*>("titleText")->property("truncated").toBool());
}

TEST_F(MessageDialogWindow, TranslatesItsTextsWhenItIsMade) {
    L::Initialize("ru");
    auto dialog =
        Open({"Launcher Could Not Start", "Play", MessageDialogKind::Error, MessageDialogButtons::RetryClose},
             false);
    // The expected texts are taken while Russian is active. The switch back to English comes
    // before the comparisons, so a dialog that translated on each read would fail them.
    const std::string title = L::Translate("Launcher Could Not Start");
    const std::string close = L::Translate("Close");
    const std::string ok = L::Translate("OK");
    L::Initialize("en");
    // Guards the comparisons below: if the lookup merely returned its key, an untranslated dialog
    // would pass them.
    EXPECT_NE(title, "Launcher Could Not Start");
    EXPECT_EQ(dialog->DialogTitle().toStdString(), title);
    EXPECT_EQ(dialog->NegativeButtonText().toStdString(), close);
    EXPECT_EQ(dialog->OkButtonText().toStdString(), ok);
    EXPECT_EQ(dialog->Window()->title().toStdString(), title);
    dialog->okClick();
}

TEST_F(MessageDialogWindow, TheLaunchersDialogsAnswerTheWaitingCaller) {
    MessageDialogs dialogs(engine_);
    std::optional<MessageDialogResult> answer;
    dialogs.Show(
        {"Remove Saved Account", "Remove it?", MessageDialogKind::Warning, MessageDialogButtons::YesNo},
        nullptr, [&answer](MessageDialogResult result) { answer = result; });
    QQuickWindow* window = nullptr;
    // The predicate both waits and stores the window it finds. It asks for exposure as well as the
    // name, so the click goes to a window already on the screen.
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&window] {
        for (QWindow* candidate : QGuiApplication::topLevelWindows()) {
            if (candidate->objectName() == "messageDialog" && candidate->isExposed()) {
                window = qobject_cast<QQuickWindow*>(candidate);
            }
        }
        return window != nullptr;
    }));
    ASSERT_TRUE(ClickItem(window, "affirmativeButton"));
    ASSERT_TRUE(QuickWindowHarness::ProcessEventsUntil([&answer] { return answer.has_value(); }));
    EXPECT_EQ(*answer, MessageDialogResult::Yes);
}

}  // namespace
}  // namespace QuendaLauncher
