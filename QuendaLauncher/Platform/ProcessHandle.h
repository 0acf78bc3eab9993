#pragma once
// A process held open by identity: a pidfd names the one process it was opened on, so a waiter
// never mistakes a later process that took over the same id. Works for processes that are not
// children of the launcher (a client's successor), which waitpid cannot watch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher::Platform {

class ProcessHandle {
public:
    // Opens the process, provided it runs and started at startTime (clock ticks after boot, as
    // ProcessEntry::StartTime gives it); nothing when it has ended, its id now names another
    // process, or the system refuses.
    static std::optional<ProcessHandle> Open(std::int32_t processId, std::uint64_t startTime);
    // Opens a child that this process started and has not reaped, also once it has ended: until it
    // is reaped its id names no other process, so its exit code stays readable.
    static std::optional<ProcessHandle> OpenChild(std::int32_t processId);
    // Watches a child that this process started and has not reaped without a pidfd (when the
    // system gives none): whether it ended is read from /proc, where an unreaped child stays, and
    // its exit code is collected by its id, which names no other process until it is reaped.
    static ProcessHandle WatchChildThroughProc(std::int32_t processId);

    ~ProcessHandle();
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    std::int32_t ProcessId() const { return processId_; }
    std::uint64_t StartTime() const { return startTime_; }

    bool HasExited() const;
    // How the process ended, once it has: the exit status, or 128 plus the signal that ended it.
    // Known only for a child of this process (a successor adopted by this process counts), which
    // it reaps; nothing while it runs or when the status belongs to another parent.
    std::optional<int> ExitCode();
    // How the process ended as the 32-bit code a Windows program returns: ExitCode, or the code
    // the program left in its exit-code file (ExitCodeFilePath of image, the program it runs) when
    // the status it ended with is that code's low 8 bits. The file is removed once read. Nothing
    // while ExitCode gives nothing.
    std::optional<std::uint32_t> WindowsExitCode(const std::filesystem::path& image);
    // Waits until the process ends (true), the deadline on the clock passes or stop is requested.
    bool WaitForExit(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                     IClock& clock = IClock::System()) const;

private:
    ProcessHandle(int fd, std::int32_t processId, std::uint64_t startTime, bool child = false)
        : fd_(fd), processId_(processId), startTime_(startTime), child_(child) {}

    int fd_ = -1;
    std::int32_t processId_ = 0;
    std::uint64_t startTime_ = 0;
    // A child's pidfd alone tells whether it ended; its start time is not read.
    bool child_ = false;
    std::optional<int> exitCode_;
};

// Where a program whose exit code does not fit the 8 bits of an exit status (a Windows program's
// 0xC0000005, say) leaves the whole code, as decimal or 0x-hexadecimal text, before it ends with
// the code's low 8 bits: beside the program it runs, named after it and its process id.
std::filesystem::path ExitCodeFilePath(const std::filesystem::path& image, std::int32_t processId);

// The wall-clock instant of a process start given in clock ticks after boot.
std::chrono::system_clock::time_point ProcessStartTimeUtc(std::uint64_t startTime);

// Makes this process the reaper of its descendants: a process whose parent ends is handed to this
// process, not to init, so a client's successor stays among the launcher's descendants after the
// client that started it has gone (the kernel forgets the original parent).
void AdoptOrphanedDescendants();
bool AdoptsOrphanedDescendants();

}  // namespace QuendaLauncher::Platform
