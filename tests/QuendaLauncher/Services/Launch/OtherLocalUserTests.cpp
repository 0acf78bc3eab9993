// What another local user of the machine can reach of a launch with a saved login: the account
// files, the launcher's data folder and the launch channel are closed to them; the client's
// command line, which carries the login by the client's contract, is the one thing open to them
// (unless /proc is mounted with hidepid), and it holds exactly the login arguments.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/LocalPipe.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Launch/GameLaunchBootstrapService.h"
#include "QuendaLauncher/Utils/LauncherUserData.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/ClientStandIn.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

// The files an account's login touches, and the running client.
struct Targets {
    std::vector<std::string> Files;  // each must not open for reading
    std::string DataFolder;
    std::string Channel;  // the launch channel's socket
    pid_t Client = 0;
};

// What the other user met: the error of each attempt (0 when it worked) and the client's
// command line as /proc gave it.
struct Seen {
    std::vector<int> FileErrors;
    int DataFolderError = 0;
    int ChannelError = 0;
    int EnvironmentError = 0;
    int CommandLineError = 0;
    std::string CommandLine;
};

int OpenError(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// Reads a file whole into buffer; the error of the open or the first read, 0 when it worked.
int ReadAll(const char* path, char* buffer, std::size_t size, std::size_t& length) {
    length = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + length, size - length);
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0 || (length += static_cast<std::size_t>(got)) == size) {
            break;
        }
    }
    ::close(fd);
    return error;
}

// Looks at the targets as the given user, from a forked child that has dropped to it. The child
// makes system calls only: every text it needs is prepared before the fork.
Seen LookAs(uid_t uid, gid_t gid, const Targets& targets) {
    const std::string environPath = "/proc/" + std::to_string(targets.Client) + "/environ";
    const std::string cmdline = "/proc/" + std::to_string(targets.Client) + "/cmdline";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, targets.Channel.c_str(), sizeof address.sun_path - 1);
    const std::size_t count = targets.Files.size();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) {
            ::_exit(2);
        }
        std::array<int, 32> errors{};
        for (std::size_t i = 0; i < count && i < 27; ++i) {
            errors[i] = OpenError(targets.Files[i].c_str(), O_RDONLY);
        }
        errors[27] = OpenError(targets.DataFolder.c_str(), O_RDONLY | O_DIRECTORY);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        errors[28] =
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
        static char text[8192];
        std::size_t length = 0;
        errors[29] = ReadAll(environPath.c_str(), text, sizeof text, length);
        errors[30] = ReadAll(cmdline.c_str(), text, sizeof text, length);
        errors[31] = static_cast<int>(length);
        const bool written = ::write(report[1], errors.data(), sizeof errors) == sizeof errors &&
                             ::write(report[1], text, length) == static_cast<ssize_t>(length);
        ::_exit(written ? 0 : 3);
    }
    ::close(report[1]);
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the look as another user failed: " << status;
    std::array<int, 32> errors{};
    if (received.size() < sizeof errors) {
        return {};
    }
    std::memcpy(errors.data(), received.data(), sizeof errors);
    Seen seen;
    seen.FileErrors.assign(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(count));
    seen.DataFolderError = errors[27];
    seen.ChannelError = errors[28];
    seen.EnvironmentError = errors[29];
    seen.CommandLineError = errors[30];
    seen.CommandLine = received.substr(sizeof errors);
    return seen;
}

TEST(OtherLocalUser, ReachesNothingOfALaunchButTheClientsCommandLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "Checks as another local user need root to drop to the user nobody in a forked "
                        "child (CI runs as root); skipped when not run as root.";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the user nobody";
    const uid_t otherUid = nobody->pw_uid;
    const gid_t otherGid = nobody->pw_gid;

    Testing::TempDirectory temp;
    // Every folder above the launcher's own is open to everyone, so only the modes the launcher
    // gives its folders and files stand in the other user's way.
    Platform::ScopedKnownFolderRoot root(temp.Path());
    const fs::path installations = LauncherUserDataPaths::GetProductRoot() / "installations";
    fs::create_directories(installations);
    for (fs::path folder = installations; folder != temp.Path().parent_path();
         folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms(0755));
    }
    const fs::path launcher = temp / "launcher";
    const fs::path data = LauncherUserDataPaths::GetRoot(launcher);
    LauncherUserData::Initialize(launcher, data);

    const std::string password = "Zx7-other-user";
    ManualClock clock;
    SavedAccountVault vault(data, std::make_shared<UserSecretProtector>("entropy"), clock);
    AccountService legacy(data, std::make_shared<UserSecretProtector>(), clock);
    const SavedAccountEntry entry = vault.Add("", "player", password, "1");
    legacy.AddAccount("", "player", password);
    legacy.AddAccount("", "second", password);  // the second save leaves the backup

    TimerQueue timers(clock);  // the clock never moves: the launch channel stays open
    GameLaunchBootstrapService::Options options;
    options.InstallationId = [] { return std::string("inst-1"); };
    options.LauncherExecutable = Platform::CurrentExecutablePath();
    options.LauncherVersion = "1.0.0";
    GameLaunchBootstrapService bootstrap(clock, timers, std::move(options));
    const fs::path client = Testing::PlaceClientStandIn(temp / "game" / "ZorazedIviduz.exe");
    GameProcessStartInfo start;
    start.ExecutablePath = client;
    const auto context = bootstrap.ApplyAsync(start, GameLaunchRequest{});
    ASSERT_NE(context, nullptr);
    const fs::path channel = Platform::LocalPipePath(*start.FindEnvironmentVariable("TARNESK_BOOTSTRAP"));

    const std::vector<std::string> login =
        GameLoginArguments::Build(LaunchMarker, entry.Username, vault.RevealPassword(entry), entry.Character);
    std::map<std::string, std::string> environment = Testing::VariablesSetBy(start.Environment);
    Testing::RunningChild running(client, login, environment);
    std::string expected = client.string() + '\0';
    for (const std::string& argument : login) {
        expected += argument + '\0';
    }
    ASSERT_TRUE(Testing::WaitUntil([&] {
        std::size_t length = 0;
        static char text[8192];
        const std::string cmdline = "/proc/" + std::to_string(running.Pid()) + "/cmdline";
        return ReadAll(cmdline.c_str(), text, sizeof text, length) == 0 &&
               std::string(text, length) == expected;
    })) << "the client runs with its arguments";

    const std::vector<fs::path> files = {data / SavedAccountVault::FileName, data / AccountService::FileName,
                                         data / AccountService::BackupFileName};
    for (const fs::path& file : files) {
        EXPECT_EQ(Testing::PermissionBits(file), 0600u) << file;
    }
    EXPECT_EQ(Testing::PermissionBits(data), 0700u);
    EXPECT_EQ(Testing::PermissionBits(channel), 0600u);
    EXPECT_EQ(Testing::PermissionBits(channel.parent_path()), 0700u);

    Targets targets{{}, data.string(), channel.string(), running.Pid()};
    for (const fs::path& file : files) {
        targets.Files.push_back(file.string());
    }
    const Seen seen = LookAs(otherUid, otherGid, targets);
    EXPECT_EQ(seen.FileErrors, std::vector<int>(files.size(), EACCES));
    EXPECT_EQ(seen.DataFolderError, EACCES);
    EXPECT_EQ(seen.ChannelError, EACCES);
    EXPECT_EQ(seen.EnvironmentError, EACCES) << "the client's environment names the launch channel";
    if (seen.CommandLineError == 0) {
        EXPECT_EQ(seen.CommandLine, expected) << "the login arguments and nothing more";
    } else {
        // The documented way to close it too.
        EXPECT_NE(Testing::ReadText("/proc/mounts").find("hidepid"), std::string::npos)
            << "the command line is closed only by hidepid: " << std::strerror(seen.CommandLineError);
    }
    context->Dispose();
}

}  // namespace
}  // namespace QuendaLauncher
