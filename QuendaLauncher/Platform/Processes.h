#pragma once
// The processes of the machine as /proc shows them: ids, parents, images, command lines and start
// times, and whether one of them has ended since. What cannot be read of a process (another
// user's, or one that ends while it is read) is left unknown rather than raised.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher::Platform {

// One process as a snapshot found it.
struct ProcessEntry {
    std::int32_t ProcessId = 0;
    std::optional<std::int32_t> ParentId;
    // The kernel's short name of the process (at most 15 bytes of its program's file name).
    std::string Name;
    // The file the process runs (the target of /proc/<pid>/exe, without the mark the kernel adds
    // once that file is deleted or replaced).
    std::optional<std::filesystem::path> ImagePath;
    std::vector<std::string> CommandLine;
    // Clock ticks after boot; with the id it names this process and no later one with the same id.
    std::optional<std::uint64_t> StartTime;
};

// Every process of the machine in increasing id order; processes that end while the snapshot is
// taken are left out. Fails (IoError) only when /proc itself cannot be listed.
std::vector<ProcessEntry> SnapshotProcesses();

// The processes that run the program with this file name, "ZorazedIviduz.exe" for one, compared
// without regard to ASCII case as Windows compares image names. Their ImagePath is the program's
// path: the image itself, or for a Windows program run under a runner prefix the first
// command-line argument naming the program, when that is an absolute path; unknown when the
// program is recognised only by a name that does not say where it is.
std::vector<ProcessEntry> FindProcessesByImageName(std::string_view fileName);

// The process with this id as /proc shows it now; nothing when no such process runs.
std::optional<ProcessEntry> FindProcess(std::int32_t processId);

// The ids of the process's parent, its parent's parent and so on, nearest first, with the start
// time of each (unknown where it cannot be read); at most maxDepth of them, ending before the
// first process of id 1 or less. Empty when the process is gone.
struct ProcessAncestor {
    std::int32_t ProcessId = 0;
    std::optional<std::uint64_t> StartTime;
};
std::vector<ProcessAncestor> FindAncestors(std::int32_t processId, std::size_t maxDepth);

enum class ProcessLiveness { Running, Exited, Unknown };

// Whether the process still runs: Exited once it has ended (a zombie waiting for its parent has
// ended too) or when its id now belongs to a process started at another time; Unknown when /proc
// does not tell.
ProcessLiveness QueryProcessLiveness(std::int32_t processId, std::optional<std::uint64_t> startTime);

}  // namespace QuendaLauncher::Platform
