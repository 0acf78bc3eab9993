#include "QuendaLauncher/Platform/ProcessHandle.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "QuendaLauncher/Platform/Processes.h"

namespace QuendaLauncher::Platform {

namespace {

using namespace std::chrono_literals;

// Longest real poll before the clock is asked again whether the deadline has passed.
constexpr auto kPollSlice = 20ms;

// The wall-clock instant of boot, taken once so that every start time converts alike.
std::chrono::system_clock::time_point BootInstant() {
    static const std::chrono::system_clock::time_point boot = [] {
        timespec sinceBoot{};
        ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
        return std::chrono::system_clock::now() -
               std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::seconds(sinceBoot.tv_sec) + std::chrono::nanoseconds(sinceBoot.tv_nsec));
    }();
    return boot;
}

}  // namespace

std::chrono::system_clock::time_point ProcessStartTimeUtc(std::uint64_t startTime) {
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const auto sinceBoot = std::chrono::microseconds(static_cast<std::int64_t>(startTime) * 1'000'000 /
                                                     (ticksPerSecond > 0 ? ticksPerSecond : 100));
    return BootInstant() + std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceBoot);
}

std::optional<ProcessHandle> ProcessHandle::Open(std::int32_t processId, std::uint64_t startTime) {
    if (processId <= 0) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
    if (fd < 0) {
        return std::nullopt;
    }
    ProcessHandle handle(fd, processId, startTime);
    // Checked after opening: the pidfd now pins the process the id names, so a matching start
    // time means the handle holds the process that was chosen and not a later one.
    if (QueryProcessLiveness(processId, startTime) != ProcessLiveness::Running) {
        return std::nullopt;
    }
    return handle;
}

std::optional<ProcessHandle> ProcessHandle::OpenChild(std::int32_t processId) {
    if (processId <= 0) {
        return std::nullopt;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
    if (fd < 0) {
        return std::nullopt;
    }
    return ProcessHandle(fd, processId, 0, true);
}

ProcessHandle ProcessHandle::WatchChildThroughProc(std::int32_t processId) {
    return ProcessHandle(-1, processId, 0, true);
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      processId_(other.processId_),
      startTime_(other.startTime_),
      child_(other.child_),
      exitCode_(other.exitCode_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        processId_ = other.processId_;
        startTime_ = other.startTime_;
        child_ = other.child_;
        exitCode_ = other.exitCode_;
    }
    return *this;
}

bool ProcessHandle::HasExited() const {
    if (fd_ < 0) {
        return exitCode_.has_value() ||
               QueryProcessLiveness(processId_, std::nullopt) == ProcessLiveness::Exited;
    }
    pollfd entry{fd_, POLLIN, 0};
    // A pidfd becomes readable when its process ends; a process that ended and was reaped too.
    if (::poll(&entry, 1, 0) > 0) {
        return true;
    }
    if (child_) {
        return false;
    }
    return QueryProcessLiveness(processId_, startTime_) == ProcessLiveness::Exited;
}

std::optional<int> ProcessHandle::ExitCode() {
    if (exitCode_) {
        return exitCode_;
    }
    // P_PIDFD names the process by the handle, so a reused id can never be reaped by mistake.
    constexpr auto byPidfd = static_cast<idtype_t>(3);
    siginfo_t info{};
    if (fd_ < 0) {
        // Only a child is watched without a pidfd, and its id stays its own until it is reaped.
        if (!child_ || processId_ <= 0 || !HasExited() ||
            ::waitid(P_PID, static_cast<id_t>(processId_), &info, WEXITED) != 0 || info.si_pid == 0) {
            return std::nullopt;
        }
        exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return exitCode_;
    }
    if (::waitid(byPidfd, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG) != 0) {
        return std::nullopt;
    }
    if (info.si_pid == 0) {
        // The handle of a process with several threads shows its end a moment before the end can
        // be collected; once it has shown it, waiting for the collection ends at once.
        if (!HasExited() || ::waitid(byPidfd, static_cast<id_t>(fd_), &info, WEXITED) != 0 ||
            info.si_pid == 0) {
            return std::nullopt;
        }
    }
    exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return exitCode_;
}

std::filesystem::path ExitCodeFilePath(const std::filesystem::path& image, std::int32_t processId) {
    std::filesystem::path file = image;
    file += ".exit-code." + std::to_string(processId);
    return file;
}

std::optional<std::uint32_t> ProcessHandle::WindowsExitCode(const std::filesystem::path& image) {
    const std::optional<int> status = ExitCode();
    if (!status) {
        return std::nullopt;
    }
    const std::filesystem::path file = ExitCodeFilePath(image, processId_);
    char text[32] = {};
    std::size_t length = 0;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return static_cast<std::uint32_t>(*status);
        }
        in.read(text, sizeof text);
        length = static_cast<std::size_t>(in.gcount());
    }
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    std::string_view value(text, length);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) {
        value.remove_suffix(1);
    }
    int base = 10;
    if (value.starts_with("0x") || value.starts_with("0X")) {
        value.remove_prefix(2);
        base = 16;
    }
    std::uint32_t code = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), code, base);
    // A file that does not read as a code, or that another process of the same id left and whose
    // code is not how this one ended, is not taken.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
        (code & 0xFFu) != static_cast<std::uint32_t>(*status)) {
        return static_cast<std::uint32_t>(*status);
    }
    return code;
}

bool ProcessHandle::WaitForExit(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                                IClock& clock) const {
    for (;;) {
        if (HasExited()) {
            return true;
        }
        if (stop.stop_requested()) {
            return false;
        }
        const auto slice = NextWaitSlice(clock, deadline, kPollSlice);
        if (slice.count() == 0) {
            return false;
        }
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
            return HasExited();
        }
    }
}

void AdoptOrphanedDescendants() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

bool AdoptsOrphanedDescendants() {
    int reaper = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &reaper, 0, 0, 0) == 0 && reaper != 0;
}

}  // namespace QuendaLauncher::Platform
