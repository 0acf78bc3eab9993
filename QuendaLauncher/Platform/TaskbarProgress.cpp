/*
 * Both public calls hand a small change function to Apply, which takes the lock, gets the list
 * from Instance and runs the change on it. The list is made inside that lock on the first call
 * with a real window, so the lock guards creation and also keeps calls to the list one at a time.
 */
#include "QuendaLauncher/Platform/TaskbarProgress.h"

#include <algorithm>

namespace QuendaLauncher::Platform {

namespace {

// Desktops here show no progress on a window's taskbar entry.
class NoTaskbarList final : public ITaskbarList {
public:
    void SetProgressState(WindowHandle, TaskbarProgressState) override {}
    void SetProgressValue(WindowHandle, std::uint64_t, std::uint64_t) override {}
};

}  // namespace

std::unique_ptr<ITaskbarList> CreateShellTaskbarList() {
    return std::make_unique<NoTaskbarList>();
}

TaskbarProgress::TaskbarProgress(std::function<std::unique_ptr<ITaskbarList>()> create)
    : create_(std::move(create)) {}

ITaskbarList* TaskbarProgress::Instance() {
    if (failed_) {
        return nullptr;
    }
    if (!list_) {
        try {
            list_ = create_ ? create_() : nullptr;
        } catch (...) {
            list_ = nullptr;
        }
        // An empty create_, a null result and an exception all end here, so create_ runs at most
        // once.
        if (!list_) {
            failed_ = true;
        }
    }
    return list_.get();
}

void TaskbarProgress::Apply(WindowHandle window, const std::function<void(ITaskbarList&)>& change) {
    if (window == 0) {
        return;
    }
    // The mutex is not recursive: a change must not call SetProgress or Clear on this object.
    std::lock_guard lock(mutex_);
    ITaskbarList* list = Instance();
    if (list == nullptr) {
        return;
    }
    try {
        change(*list);
    } catch (...) {
        // The bar is decoration: the shell's failures stay here.
    }
}

void TaskbarProgress::SetProgress(WindowHandle window, int percent) {
    Apply(window, [&](ITaskbarList& list) {
        // For example, 40 gives 40 of 100 and 150 gives 100 of 100, while 0 and -5 remove the bar;
        // the cast to unsigned sees positive values only.
        if (percent > 0) {
            list.SetProgressState(window, TaskbarProgressState::Normal);
            list.SetProgressValue(window, static_cast<std::uint64_t>(std::min(percent, 100)), 100);
        } else {
            list.SetProgressState(window, TaskbarProgressState::NoProgress);
        }
    });
}

void TaskbarProgress::Clear(WindowHandle window) {
    Apply(window,
          [&](ITaskbarList& list) { list.SetProgressState(window, TaskbarProgressState::NoProgress); });
}

}  // namespace QuendaLauncher::Platform
