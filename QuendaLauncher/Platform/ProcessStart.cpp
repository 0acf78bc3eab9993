/*
 * Starts a program with posix_spawn and turns a failed start into ProcessStartError. Start sets
 * out the child's session, folder and standard input, then its argument array, then its
 * environment; the spawn call comes last because it takes raw pointers into what was built before
 * it. The environment is rebuilt only when the request holds changes: the current entries are
 * copied and each change is checked and applied to the copy, so the launcher's own variables stay
 * as they are.
 */
#include "QuendaLauncher/Platform/ProcessStart.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace QuendaLauncher::Platform {

namespace {

// posix_spawn's attribute and file-action objects, destroyed whatever happens.
struct SpawnSetup {
    posix_spawnattr_t Attributes;
    posix_spawn_file_actions_t Actions;
    SpawnSetup() {
        ::posix_spawnattr_init(&Attributes);
        ::posix_spawn_file_actions_init(&Actions);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&Actions);
        ::posix_spawnattr_destroy(&Attributes);
    }
};

// An empty value passes: "NAME=" is a valid entry and differs from having no value, which asks for
// removal.
void CheckChange(const EnvironmentChange& change) {
    // The length 2 is spelled out because a view made from the literal alone would stop at the NUL
    // and look for "=" only.
    if (change.Name.empty() || change.Name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        (change.Value && change.Value->find('\0') != std::string::npos)) {
        throw ArgumentError("An environment variable of the program to start has an invalid name or value.",
                            "environment");
    }
}

}  // namespace

std::vector<std::string> ApplyEnvironmentChanges(const std::vector<std::string>& inherited,
                                                 const std::vector<EnvironmentChange>& changes) {
    std::vector<std::string> entries = inherited;
    for (const EnvironmentChange& change : changes) {
        CheckChange(change);
        // With the "=" in the prefix, PATH matches "PATH=/bin" but not "PATHEXT=x". Given A=1,
        // B=2, A=3, setting A to 9 yields A=9, B=2, and removing A yields B=2.
        const std::string prefix = change.Name + "=";
        const auto same = [&prefix](const std::string& entry) { return entry.starts_with(prefix); };
        const auto found = std::find_if(entries.begin(), entries.end(), same);
        if (!change.Value) {
            std::erase_if(entries, same);
        } else if (found == entries.end()) {
            entries.push_back(prefix + *change.Value);
        } else {
            *found = prefix + *change.Value;
            // A variable listed twice would leave the program to choose which one it reads.
            entries.erase(std::remove_if(std::next(found), entries.end(), same), entries.end());
        }
    }
    return entries;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> entries;
    // The list ends with a null pointer, and environ itself can be null, as after clearenv.
    for (char** entry = environ; entry && *entry; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

std::int32_t ProcessStarter::Start(const ProcessStartInfo& info) {
    SpawnSetup setup;
    // A session of its own: the started program outlives the launcher and its terminal.
    ::posix_spawnattr_setflags(&setup.Attributes, POSIX_SPAWN_SETSID);
    if (!info.WorkingDirectory.empty()) {
        ::posix_spawn_file_actions_addchdir_np(&setup.Actions, info.WorkingDirectory.c_str());
    }
    ::posix_spawn_file_actions_addopen(&setup.Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    const std::string program = info.Program.string();
    // These pointers refer to the strings in program and info, which must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : info.Arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (!info.Environment.empty()) {
        entries = ApplyEnvironmentChanges(CurrentEnvironment(), info.Environment);
        // Pointers are taken only once entries is complete; adding an entry afterwards could move
        // the strings and leave them dangling.
        for (std::string& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    // posix_spawn returns its error code instead of setting errno, and takes program as a path
    // without searching PATH.
    const int error = ::posix_spawn(&pid, program.c_str(), &setup.Actions, &setup.Attributes, argv.data(),
                                    envp.empty() ? environ : envp.data());
    if (error != 0) {
        struct stat info {};
        // Mode 0644 & 0111 is 0, so such a file is reported here; 0755 keeps its execute bits and
        // falls through to the general error.
        if (error == EACCES && ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_mode & 0111) == 0) {
            // A file that lost its executable mode is a broken install, not a refusal by a policy
            // or security software, and is never reported as one.
            const std::string message =
                "The program " + program + " cannot run: the file is not marked as executable.";
            throw ProcessStartError(BoundForMessage(message, 1024), WindowsError::BadExeFormat, error);
        }
        throw ProcessStartError(BoundForMessage(std::strerror(error)), WindowsCodeFromErrno(error), error);
    }
    return static_cast<std::int32_t>(pid);
}

std::int32_t CurrentProcessId() {
    return static_cast<std::int32_t>(::getpid());
}

}  // namespace QuendaLauncher::Platform
