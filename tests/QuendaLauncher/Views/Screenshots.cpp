// Renders every window of the gallery, in each of its states, to <folder>/<window>-<state>@<n>x.png
// at the scale of the run (QT_SCALE_FACTOR), so that a person can look at all of them at once.
// Usage: tarnesk_screenshots <folder>
#include <QGuiApplication>
#include <QTest>
#include <cstdio>

#include "fixtures/QuickWindowHarness.h"
#include "fixtures/WindowGallery.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarnesk_screenshots <folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    int failures = 0;
    for (const auto& state : QuendaLauncher::Testing::WindowGallery()) {
        QuendaLauncher::Testing::QuickWindowHarness harness(state.View, state.Properties);
        if (state.Arrange && harness.Window() != nullptr) {
            QTest::qWait(100);
            state.Arrange(*harness.Window());
            // A tip shows after its delay.
            QTest::qWait(500);
        }
        // Let the looks' fades finish before the picture is taken.
        QTest::qWait(300);
        const QString error = harness.Error();
        const QString path = error.isEmpty() ? harness.SaveScreenshot(folder, state.Name()) : QString();
        if (path.isEmpty()) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(state.Name()),
                         error.isEmpty() ? "could not be saved" : qPrintable(error));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failures == 0 ? 0 : 1;
}
