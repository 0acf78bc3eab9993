#pragma once
// Local pipes of the user's session: Unix-domain stream sockets named in the private session
// objects folder. The server learns who connected from the kernel (peer credentials), reads
// with a deadline and can be stopped while it waits.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "QuendaLauncher/Base/Clock.h"

namespace QuendaLauncher::Platform {

// The process at the other end of a connection, as the kernel saw it when it connected.
struct PeerCredentials {
    pid_t ProcessId = 0;
    uid_t UserId = 0;
    gid_t GroupId = 0;
};

// One connection of a local pipe: a client accepted by a LocalPipeListener, or the client's own
// end from ConnectToLocalPipe.
class LocalPipeConnection {
public:
    explicit LocalPipeConnection(int fd) : fd_(fd) {}
    ~LocalPipeConnection();
    LocalPipeConnection(LocalPipeConnection&& other) noexcept;
    LocalPipeConnection& operator=(LocalPipeConnection&& other) noexcept;
    LocalPipeConnection(const LocalPipeConnection&) = delete;
    LocalPipeConnection& operator=(const LocalPipeConnection&) = delete;

    PeerCredentials Peer() const;

    // Reads what is there, at most size bytes; 0 at the end of the stream. Fails with
    // TimeoutError when nothing arrives before the deadline, a time of the clock's SteadyNow, and
    // CancelledError on stop.
    std::size_t Read(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline,
                     std::stop_token stop, IClock& clock = IClock::System());

    // Writes all bytes and ends this side's stream. Fails with TimeoutError when the other end
    // takes nothing before the deadline (on the clock), otherwise with IoError.
    void Write(std::string_view bytes, std::chrono::steady_clock::time_point deadline,
               IClock& clock = IClock::System());

    // Waits until the other end has read every byte written to it (nothing of it is left in the
    // socket's queue), or has closed its end, whichever comes first; false when the deadline (on
    // the clock) passes before. Fails with CancelledError on stop.
    bool WaitUntilRead(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                       IClock& clock = IClock::System());

private:
    friend LocalPipeConnection ConnectToLocalPipe(std::string_view, std::chrono::milliseconds, IClock&);

    int fd_;
};

// The server end of a named local pipe; clients queue until Accept takes them, one at a time.
class LocalPipeListener {
public:
    // Binds the pipe, replacing a socket that an earlier holder of the name left behind: only
    // the holder of the instance's mutex serves a name. Fails with IoError or AccessDeniedError.
    // The socket file goes with the listener.
    explicit LocalPipeListener(std::string_view name);
    ~LocalPipeListener();
    LocalPipeListener(const LocalPipeListener&) = delete;
    LocalPipeListener& operator=(const LocalPipeListener&) = delete;

    // Waits for the next client; nothing when stop was requested first.
    std::optional<LocalPipeConnection> Accept(std::stop_token stop);

    const std::filesystem::path& SocketPath() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<std::pair<dev_t, ino_t>> socketFile_;  // the socket file this server made
};

// Connects to a named local pipe, waiting up to the time-out for a server to listen. Fails with
// TimeoutError when no server took the connection in time, otherwise with IoError.
LocalPipeConnection ConnectToLocalPipe(std::string_view name, std::chrono::milliseconds timeout,
                                       IClock& clock = IClock::System());

// Connects as ConnectToLocalPipe does and writes all bytes within the time-out.
void WriteToLocalPipe(std::string_view name, std::string_view bytes, std::chrono::milliseconds timeout,
                      IClock& clock = IClock::System());

// The socket file of a named local pipe in the session objects folder.
std::filesystem::path LocalPipePath(std::string_view name);

}  // namespace QuendaLauncher::Platform
