/*
 * Gathers facts about processes from the text files under /proc. ReadEntry builds one ProcessEntry
 * from a process's stat, comm, exe and cmdline; SnapshotProcesses runs it for each numeric folder,
 * and FindProcessesByImageName filters that snapshot, while FindAncestors and QueryProcessLiveness
 * need stat alone. The reads happen at separate moments, so a process can end between two of them,
 * and a missing file is treated as an ordinary outcome. Because the system reuses ids, an id
 * identifies a process reliably only together with its start time.
 */
#include "QuendaLauncher/Platform/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"

namespace QuendaLauncher::Platform {
namespace fs = std::filesystem;

namespace {

const fs::path ProcRoot = "/proc";
// Linux keeps this many bytes of a program's name as the process's short name.
constexpr std::size_t ShortNameLength = 15;
// Command lines longer than this are cut; the program comes first, and a runner's program soon after.
constexpr std::size_t MaxCommandLineBytes = 256 * 1024;
constexpr std::size_t MaxSmallFileBytes = 4096;
constexpr std::string_view DeletedMark = " (deleted)";

// The content of a /proc file, read to its end (its size says nothing), or none with errno set.
std::optional<std::string> ReadProcFile(const fs::path& path, std::size_t maxBytes) {
    // O_CLOEXEC keeps this descriptor from leaking into a program that another thread starts in
    // the meantime.
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    // A single read may return only part of the content, so reading goes on until it returns 0 or
    // the limit is reached. An error midway discards what was already read.
    while (content.size() < maxBytes) {
        const ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
    // The last read can overshoot: with a limit of 4096, reads of 1000 and 4096 bytes give 5096,
    // cut back to 4096 here.
    if (content.size() > maxBytes) {
        content.resize(maxBytes);
    }
    return content;
}

struct StatFields {
    char State = '?';
    std::int32_t ParentId = 0;
    std::uint64_t Flags = 0;
    std::uint64_t StartTime = 0;
};

// The kernel's mark of a process that has begun to exit: it runs no more code of its own, and
// while it lets go of its memory and files it already shows no image path.
constexpr std::uint64_t ExitingFlag = 0x4;

// The whole text must be a number that fits the type: "12" parses, while "", "12a", " 12" and an
// overflowing value fail.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value) {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "pid (name) state ppid ..." where the name may hold spaces and parentheses itself, so the fields
// are counted from the last ')'. The flags are the 9th field, the start time the 22nd.
std::optional<StatFields> ParseStat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // The first two fields lie before this point, so field n of the line is fields[n - 3]: state
    // (3) is index 0, parent id (4) is 1, flags (9) is 6 and start time (22) is 19. In "42 (a) b)
    // S 7 ..." the last ')' makes S the state and 7 the parent.
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> fields;
    // Twenty fields reach just as far as the start time; the rest of the line is not needed.
    while (!rest.empty() && fields.size() < 20) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest = rest.substr(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    StatFields stat;
    // The count is tested first, since the indexes after it rely on it. One bad field rejects the
    // whole line, so callers never see a half-filled StatFields.
    if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[1], stat.ParentId) ||
        !ParseNumber(fields[6], stat.Flags) || !ParseNumber(fields[19], stat.StartTime)) {
        return std::nullopt;
    }
    stat.State = fields[0][0];
    return stat;
}

std::optional<fs::path> ReadImagePath(const fs::path& folder) {
    std::error_code error;
    std::string target = fs::read_symlink(folder / "exe", error).string();
    if (error || target.empty()) {
        return std::nullopt;
    }
    // "/opt/game (deleted)" becomes "/opt/game", which lets a process be matched by file name even
    // after an update replaced its file.
    if (target.ends_with(DeletedMark)) {
        target.resize(target.size() - DeletedMark.size());
    }
    return fs::path(target);
}

// Arguments are separated by NUL: "a\0\0b\0" gives "a", "" and "b". The final NUL adds no empty
// argument, and a last piece without one, as in a command line that was cut, is kept.
std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> arguments;
    while (!text.empty()) {
        const auto end = text.find('\0');
        arguments.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text = text.substr(end + 1);
    }
    return arguments;
}

// None when the process is gone (or was never there).
std::optional<ProcessEntry> ReadEntry(std::int32_t processId) {
    const fs::path folder = ProcRoot / std::to_string(processId);
    ProcessEntry entry;
    entry.ProcessId = processId;
    const auto stat = ReadProcFile(folder / "stat", MaxSmallFileBytes);
    if (!stat) {
        // Only these two errors mean that the process is gone. After another error, or a line that
        // does not parse, the entry is still returned with its parent and start time unset.
        if (errno == ENOENT || errno == ESRCH) {
            return std::nullopt;
        }
    } else if (const auto fields = ParseStat(*stat)) {
        entry.ParentId = fields->ParentId;
        entry.StartTime = fields->StartTime;
    }
    // From here on a failed read just leaves its field empty, even if the process has ended since
    // stat was read.
    if (auto name = ReadProcFile(folder / "comm", MaxSmallFileBytes)) {
        if (!name->empty() && name->back() == '\n') {
            name->pop_back();
        }
        entry.Name = std::move(*name);
    }
    entry.ImagePath = ReadImagePath(folder);
    if (const auto commandLine = ReadProcFile(folder / "cmdline", MaxCommandLineBytes)) {
        entry.CommandLine = SplitCommandLine(*commandLine);
    }
    return entry;
}

// Both separators count, so "/opt/x.exe" and "C:\opt\x.exe" each give "x.exe", and text without a
// separator is returned whole.
std::string_view LastComponent(std::string_view argument) {
    const auto slash = argument.find_last_of("/\\");
    return slash == std::string_view::npos ? argument : argument.substr(slash + 1);
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(ProcRoot.c_str()), ::closedir);
    if (!folder) {
        ThrowSystemError(errno, "Could not list the processes in " + ProcRoot.string(), ProcRoot);
    }
    std::vector<std::int32_t> ids;
    while (const dirent* item = ::readdir(folder.get())) {
        std::int32_t id = 0;
        // Names such as "self", "." and "meminfo" are not numbers and drop out here, leaving the
        // process folders.
        if (ParseNumber(std::string_view(item->d_name), id) && id > 0) {
            ids.push_back(id);
        }
    }
    std::sort(ids.begin(), ids.end());
    std::vector<ProcessEntry> entries;
    entries.reserve(ids.size());
    for (const auto id : ids) {
        // A process that ended after its folder was listed yields nothing and is skipped.
        if (auto entry = ReadEntry(id)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::vector<ProcessEntry> FindProcessesByImageName(std::string_view fileName) {
    // The kernel's short name is cut, so the wanted name must be cut alike: "ZorazedIviduz.exe"
    // has 17 bytes and is compared as "ZorazedIviduz.e".
    const std::string_view shortName = fileName.substr(0, ShortNameLength);
    std::vector<ProcessEntry> found;
    for (auto& entry : SnapshotProcesses()) {
        if (entry.ImagePath && EqualsIgnoringAsciiCase(entry.ImagePath->filename().string(), fileName)) {
            found.push_back(std::move(entry));
            continue;
        }
        // A runner (or a program that names itself after the Windows image it runs) shows the
        // program on its command line, in POSIX or in Windows form.
        bool named = false;
        for (const auto& argument : entry.CommandLine) {
            if (EqualsIgnoringAsciiCase(LastComponent(argument), fileName)) {
                // At this point ImagePath holds the runner's own file or nothing, so it is
                // replaced. "/games/x.exe" is kept as the path; "C:\games\x.exe" matches too but
                // leaves the path unknown.
                entry.ImagePath =
                    argument.starts_with('/') ? std::optional<fs::path>(argument) : std::nullopt;
                named = true;
                break;
            }
        }
        // The weakest evidence comes last: names that share their first 15 bytes cannot be told
        // apart here, and the path is cleared because it belongs to some other image.
        if (!named && EqualsIgnoringAsciiCase(entry.Name, shortName)) {
            entry.ImagePath.reset();
            named = true;
        }
        if (named) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

std::optional<ProcessEntry> FindProcess(std::int32_t processId) {
    if (processId <= 0) {
        return std::nullopt;
    }
    return ReadEntry(processId);
}

std::vector<ProcessAncestor> FindAncestors(std::int32_t processId, std::size_t maxDepth) {
    std::vector<ProcessAncestor> ancestors;
    std::int32_t current = processId;
    // Each round reads the current process's stat for its parent, then the parent's stat for its
    // start time. If 300 has parent 200 and 200 has parent 1, the result is just 200. The depth
    // limit also bounds the walk should ids be reused while it runs.
    while (ancestors.size() < maxDepth && current > 1) {
        const auto stat = ReadProcFile(ProcRoot / std::to_string(current) / "stat", MaxSmallFileBytes);
        const auto fields = stat ? ParseStat(*stat) : std::nullopt;
        if (!fields || fields->ParentId <= 1) {
            break;
        }
        current = fields->ParentId;
        ProcessAncestor ancestor{current, std::nullopt};
        // If the parent cannot be read, it is still listed without a start time, and the next
        // round tries its stat again.
        if (const auto parentStat =
                ReadProcFile(ProcRoot / std::to_string(current) / "stat", MaxSmallFileBytes)) {
            if (const auto parentFields = ParseStat(*parentStat)) {
                ancestor.StartTime = parentFields->StartTime;
            }
        }
        ancestors.push_back(ancestor);
    }
    return ancestors;
}

ProcessLiveness QueryProcessLiveness(std::int32_t processId, std::optional<std::uint64_t> startTime) {
    if (processId <= 0) {
        return ProcessLiveness::Unknown;
    }
    const auto stat = ReadProcFile(ProcRoot / std::to_string(processId) / "stat", MaxSmallFileBytes);
    if (!stat) {
        // A process that ends between open and read makes the read fail with ESRCH, which counts
        // as ended just like a missing folder.
        return errno == ENOENT || errno == ESRCH ? ProcessLiveness::Exited : ProcessLiveness::Unknown;
    }
    const auto fields = ParseStat(*stat);
    if (!fields) {
        return ProcessLiveness::Unknown;
    }
    // A zombie (Z) or dead process (X) still has a stat file, so its presence alone does not prove
    // that it runs. Without a startTime from the caller, a reused id cannot be noticed and reports
    // Running.
    if (fields->State == 'Z' || fields->State == 'X' || (fields->Flags & ExitingFlag) != 0 ||
        (startTime && fields->StartTime != *startTime)) {
        return ProcessLiveness::Exited;
    }
    return ProcessLiveness::Running;
}

}  // namespace QuendaLauncher::Platform
