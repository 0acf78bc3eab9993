#pragma once
// The progress bar on the taskbar button of a window. The shell's taskbar list is made on first
// use and kept; when it cannot be made, no further attempt is made for the life of the object,
// and no failure of the shell ever reaches the caller. This system's desktop has no such bar:
// its list does nothing (tests record the calls instead).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace QuendaLauncher::Platform {

// A native window handle; 0 is none.
using WindowHandle = std::uintptr_t;

// The states of the taskbar button's progress, with the shell's values.
enum class TaskbarProgressState : int {
    NoProgress = 0,
    Indeterminate = 1,
    Normal = 2,
    Error = 4,
    Paused = 8
};

// The shell's taskbar list, as far as the launcher uses it.
class ITaskbarList {
public:
    virtual ~ITaskbarList() = default;
    virtual void SetProgressState(WindowHandle window, TaskbarProgressState state) = 0;
    virtual void SetProgressValue(WindowHandle window, std::uint64_t completed, std::uint64_t total) = 0;
};

// The taskbar list of this system's desktop.
std::unique_ptr<ITaskbarList> CreateShellTaskbarList();

class TaskbarProgress {
public:
    // create makes the shell's list; a failure (an exception or none) is remembered.
    explicit TaskbarProgress(std::function<std::unique_ptr<ITaskbarList>()> create = CreateShellTaskbarList);

    // Percent above 0: a normal bar at min(percent, 100) of 100; otherwise no bar. Nothing for
    // window 0.
    void SetProgress(WindowHandle window, int percent);
    // No bar. Nothing for window 0.
    void Clear(WindowHandle window);

private:
    // Under mutex_.
    ITaskbarList* Instance();
    // Runs change on the list for a window, when there is both; its failures stay here.
    void Apply(WindowHandle window, const std::function<void(ITaskbarList&)>& change);

    std::mutex mutex_;
    std::function<std::unique_ptr<ITaskbarList>()> create_;
    std::unique_ptr<ITaskbarList> list_;
    bool failed_ = false;
};

}  // namespace QuendaLauncher::Platform
