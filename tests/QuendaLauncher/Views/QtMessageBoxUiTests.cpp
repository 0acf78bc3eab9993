/*
 * Shows real message boxes and has a timer close them, since Show returns only once the box is
 * gone. The closer must therefore exist before the box is asked for: its timer runs inside the
 * event loop that keeps the box open, notes what was shown, and closes it. One test asks from the
 * UI thread, the other from a worker while the UI thread processes events.
 */
#include "QuendaLauncher/Views/QtMessageBox.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <thread>

namespace QuendaLauncher {
namespace {

struct SeenBox {
    QString Title;
    QString Text;
    bool IsError = false;
};

// Closes the first message box that appears, as a user pressing OK would, and tells what it showed.
class BoxCloser {
public:
    BoxCloser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWindow* window : QGuiApplication::topLevelWindows()) {
                if (window->objectName() != "messageBox" || !window->isExposed()) {
                    continue;
                }
                // Looked at once it has been on screen for a moment, as a user would.
                if (++ticksShown_ < 3) {
                    return;
                }
                seen_ = {window->title(), window->property("text").toString(),
                         window->property("isError").toBool()};
                if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
                    QDir().mkpath(QStringLiteral(TARNESK_SCREENSHOT_DIR));
                    quick->grabWindow().save(QStringLiteral(TARNESK_SCREENSHOT_DIR "/message-box.png"));
                }
                window->close();
                timer_.stop();
            }
        });
        timer_.start(5);
    }
    const std::optional<SeenBox>& Seen() const { return seen_; }

private:
    QTimer timer_;
    std::optional<SeenBox> seen_;
    int ticksShown_ = 0;
};

TEST(QtMessageBoxUiTest, ShowsTheBoxUntilTheUserClosesIt) {
    BoxCloser closer;
    QtMessageBox::Show(
        {"The folder is gone.", "Launcher Could Not Start", Platform::MessageBoxStyle::ErrorOk});
    ASSERT_TRUE(closer.Seen());
    EXPECT_EQ(closer.Seen()->Title, "Launcher Could Not Start");
    EXPECT_EQ(closer.Seen()->Text, "The folder is gone.");
    EXPECT_TRUE(closer.Seen()->IsError);
}

TEST(QtMessageBoxUiTest, ABoxAskedForFromAnotherThreadIsShownByTheUiThread) {
    BoxCloser closer;
    std::atomic<bool> returned = false;
    std::thread worker([&] {
        // The presenter is installed for the length of the worker's call, which routes
        // ShowMessageBox to the Qt box.
        Platform::ScopedMessageBoxPresenter presenter(&QtMessageBox::Show);
        Platform::ShowMessageBox("Still running.", "Tarnesk Launcher Is Already Running",
                                 Platform::MessageBoxStyle::WarningOk);
        returned = true;
    });
    // Joining at once would deadlock: the worker waits for the box to close, and the box needs
    // this thread's events to appear and be closed.
    while (!returned) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    ASSERT_TRUE(closer.Seen());
    EXPECT_EQ(closer.Seen()->Title, "Tarnesk Launcher Is Already Running");
    EXPECT_FALSE(closer.Seen()->IsError);
}

}  // namespace
}  // namespace QuendaLauncher
