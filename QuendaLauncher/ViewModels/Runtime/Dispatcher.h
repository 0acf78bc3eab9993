#pragma once
// The one way back to the UI thread: work posted from any thread runs on the thread that made the
// dispatcher (the UI thread), through its event loop, in the order it was posted. What is still
// waiting when the dispatcher goes is dropped: its function is destroyed, never called.

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace QuendaLauncher {

class Dispatcher {
    struct Target;

public:
    // A copy of the way in that work on other threads keeps: it posts while the dispatcher lives
    // and drops afterwards, so it may outlive the dispatcher.
    class Handle {
    public:
        void Post(std::function<void()> action) const;

    private:
        friend class Dispatcher;
        explicit Handle(std::shared_ptr<Target> target) : target_(std::move(target)) {}
        std::shared_ptr<Target> target_;
    };

    // Needs the Qt application object; delivers on the calling thread.
    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Callable from any thread, also while the dispatcher goes: after that, action is dropped.
    void Post(std::function<void()> action) const { GetHandle().Post(std::move(action)); }
    Handle GetHandle() const { return Handle(target_); }

    // Whether the caller runs on the dispatcher's thread.
    bool IsUiThread() const;

private:
    struct Target {
        std::mutex Mutex;
        QObject* Receiver = nullptr;
    };
    std::shared_ptr<Target> target_;
};

}  // namespace QuendaLauncher
