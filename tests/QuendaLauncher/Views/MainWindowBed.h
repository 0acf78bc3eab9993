#pragma once
// The real main window over a main view model harness (the one with fakes of every service, or
// one of the beds over real services built on it): the window is built by its own factory in a
// harness engine, with recording stand-ins for the exit question, the window manager's
// attributes, the application's shutdown and the launcher presence.

#include <QQuickItem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MainViewScenes.h"
#include "QuendaLauncher/Platform/WindowAttributes.h"
#include "QuendaLauncher/Views/MainWindow.h"
#include "QuendaLauncher/Views/ZazSkinView.h"
#include "fixtures/QuickWindowHarness.h"

namespace QuendaLauncher::Testing {

// Records "<attribute>=<value>" per call, and whether every call had a window.
class RecordingWindowAttributes final : public Platform::IWindowAttributes {
public:
    void Set(Platform::WindowHandle window, std::uint32_t attribute, std::uint32_t value) override {
        Calls.push_back(std::to_string(attribute) + "=" + std::to_string(value));
        WithoutWindow = WithoutWindow || window == 0;
        if (Fail) {
            throw std::runtime_error("The window manager does not know the attribute.");
        }
    }
    std::vector<std::string> Calls;
    bool WithoutWindow = false;
    bool Fail = false;
};

template <class Harness>
class MainWindowOver : public Harness {
protected:
    MainWindowHost Host() {
        MainWindowHost host;
        host.IsExiting = [this] { return exiting; };
        host.RequestShutdown = [this] {
            ++shutdowns;
            exiting = true;
        };
        host.PublishPresence = [this] { ++presences; };
        host.Dialogs = this->dialogs;
        host.WindowAttributes = attributes;
        host.Links = this->addresses;
        return host;
    }

    // Opens the window over the model (none: without a view model) and lets it settle.
    QuickWindowHarness& Open(bool withModel = true) {
        MainViewModel* model = withModel ? &this->Model() : nullptr;
        if (withModel) {
            this->Drain();
        }
        window = std::make_unique<QuickWindowHarness>(
            [this, model](QQmlEngine& engine) { return MainWindow::Create(engine, model, Host()); });
        EXPECT_TRUE(window->Error().isEmpty()) << window->Error().toStdString();
        Settle();
        return *window;
    }

    // Puts the model into the scene and lets the view refresh.
    void Apply(MainViewScene scene) {
        ApplyScene(this->Model(), scene);
        Settle();
    }

    // Runs the queued refresh and what it set in motion.
    void Settle() {
        this->Drain();
        this->Drain();
    }

    MainWindow& Main() { return *MainWindow::Of(window->Window()); }
    ZazSkinView& Skin() { return *Main().Skin(); }
    QQuickItem* Item(const QString& name) { return window->Find(name); }
    QVariant Property(const QString& item, const char* property) {
        QQuickItem* found = Item(item);
        EXPECT_NE(found, nullptr) << item.toStdString();
        return found ? found->property(property) : QVariant();
    }

    std::shared_ptr<RecordingWindowAttributes> attributes = std::make_shared<RecordingWindowAttributes>();
    bool exiting = false;
    int shutdowns = 0;
    int presences = 0;
    // Last: the window goes before the model it shows.
    std::unique_ptr<QuickWindowHarness> window;
};

using MainWindowBed = MainWindowOver<MainViewModelHarness>;

}  // namespace QuendaLauncher::Testing
