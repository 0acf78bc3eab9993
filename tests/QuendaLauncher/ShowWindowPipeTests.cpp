/*
 * Exercises the launcher's single-instance pipe from three sides: parsing and decoding of one
 * received line, a server on its own thread, and a client that looks for a server. The socket
 * lives in a temporary directory that stands in for the known folders, so the tests talk through a
 * real Unix socket. Commands cross from the server thread to the test through a locked log.
 * Time-outs mostly hang on a manual clock, so a test first waits until the other thread has
 * reached its wait and only then advances the clock.
 */
#include "QuendaLauncher/ShowWindowPipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Platform/LocalPipe.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

TEST(ShowWindowPipe, OnlyTheExactLowerCaseWordsAreCommands) {
    EXPECT_EQ(ParsePipeCommand("show"), PipeCommand::Show);
    EXPECT_EQ(ParsePipeCommand("play"), PipeCommand::Play);
    // The sv suffix keeps the length of each literal: "show\0"sv has five characters and must be
    // refused, while a plain literal would end at the null and pass as "show".
    for (const auto line :
         {"SHOW"sv, "Show"sv, " show"sv, "show "sv, "play\t"sv, ""sv, "showplay"sv, "sho"sv, "show\0"sv}) {
        EXPECT_EQ(ParsePipeCommand(line), std::nullopt) << line;
    }
    EXPECT_EQ(PipeCommandText(PipeCommand::Show), "show");
    EXPECT_EQ(PipeCommandText(PipeCommand::Play), "play");
}

TEST(ShowWindowPipe, TheFirstLineIsDecodedByItsByteOrderMark) {
    struct Case {
        std::string_view Received;
        bool EndOfStream;
        // Complete says that the line is over, Text what it held. Complete without Text means that
        // the line ended with nothing to act on, as when the client closes at once or sends only a
        // byte order mark.
        bool Complete;
        std::optional<std::string> Text;
    };
    // Rows with embedded nulls need sv, or they would be cut at the first one. FF FE 00 00 must
    // count as the four-byte mark although it begins with the two-byte one. In the surrogate row,
    // 3D D8 00 DE are the units D83D and DE00, which join to U+1F600.
    const Case cases[] = {
        {"show\r\n", false, true, "show"},
        {"show\n", false, true, "show"},
        {"show\r", false, true, "show"},
        {"play", true, true, "play"},  // the stream's end ends the line
        {"play", false, false, std::nullopt},
        {"\n", false, true, ""},
        {"", true, true, std::nullopt},  // nothing sent
        {"", false, false, std::nullopt},
        {"show\r\nplay\r\n", false, true, "show"},
        {"\xEF\xBB\xBFshow\r\n", false, true, "show"},
        {"\xEF\xBB\xBF", true, true, std::nullopt},
        {"\xEF\xBB", false, false, std::nullopt},  // may still become a mark
        {"\xEF\xBB", true, true, "\xEF\xBB"},
        {"\xFF\xFEs\0h\0o\0w\0\r\0\n\0"sv, false, true, "show"},
        {"\xFE\xFF\0p\0l\0a\0y\0\n"sv, false, true, "play"},
        {"\xFF\xFE\0\0p\0\0\0l\0\0\0a\0\0\0y\0\0\0"sv, true, true, "play"},
        {"\0\0\xFE\xFF\0\0\0s\0\0\0h\0\0\0o\0\0\0w\0\0\0\n"sv, false, true, "show"},
        {"\xFF\xFEs\0h\0o"sv, false, false, std::nullopt},
        {"\xFF\xFEs\0h\0o"sv, true, true, "sh\xEF\xBF\xBD"},             // a cut unit becomes U+FFFD
        {"\xFF\xFE=\xD8\0\xDE\n\0"sv, false, true, "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"\xFF\xFE\0\xDEx\0\n\0"sv, false, true, "\xEF\xBF\xBDx"},       // a lone low surrogate
        {"\xFF\xFE=\xD8"sv, false, false, std::nullopt},                 // waits for the pair's second half
        {"\xFF\xFE"sv, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodePipeLine(c.Received, c.EndOfStream);
        EXPECT_EQ(decoded.Complete, c.Complete) << testing::PrintToString(std::string(c.Received));
        EXPECT_EQ(decoded.Text, c.Text) << testing::PrintToString(std::string(c.Received));
    }
}

// Waits until a thread waits on the clock.
bool WaitForWaiter(const ManualClock& clock) {
    // Polls up to 5000 times with a pause of 1 ms, so a thread that never waits makes the test
    // fail after some five seconds instead of hanging it.
    for (int attempt = 0; attempt < 5000 && clock.Waiters() == 0; ++attempt) {
        std::this_thread::sleep_for(1ms);
    }
    // Exactly one waiter is expected; two would also give false.
    return clock.Waiters() == 1;
}

// Collects the commands a server passes on.
class CommandLog {
public:
    void Add(PipeCommand command) {
        // Runs on the server's thread while the test reads the list in WaitFor, so both take the
        // same mutex.
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        changed_.notify_all();
    }
    // Waits for the given number of commands (a generous limit only guards a broken server).
    std::vector<PipeCommand> WaitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so commands that arrived earlier are not
        // missed. After a time-out the shorter list is returned and the caller's comparison fails.
        changed_.wait_for(lock, 10s, [&] { return commands_.size() >= count; });
        return commands_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PipeCommand> commands_;
};

// A raw client that sends what a test wants and stays connected until it goes.
class RawClient {
public:
    explicit RawClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte short of the field, so the path
        // stays null-terminated.
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        // A refused connection is kept as a result, not asserted, because WaitUntilListening
        // expects refusals while the server starts.
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(std::string_view bytes) {
        // With MSG_NOSIGNAL, a server that has already hung up causes a failed send here and not a
        // SIGPIPE that would end the test process.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Ends only the sending direction: the server reads the end of the stream, while the
    // descriptor stays open until the destructor closes it.
    void Close() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
    bool connected_ = false;
};

class ShowWindowPipeServer : public testing::Test {
protected:
    // Starts the server on the test's clock (a client's read time-out passes only when the test
    // says so) or on the one given; the test's own clients wait for it to listen.
    void Start(ShowWindowPipeOptions options = {}) { Start(options, clock_); }
    void Start(ShowWindowPipeOptions options, IClock& clock) {
        // The options are copied into the thread, but the clock is held by reference and must
        // outlive the server. The jthread hands its own stop token to the lambda.
        server_ = std::jthread([this, options, &clock](std::stop_token stop) {
            RunShowWindowPipeServer(
                stop, [this](PipeCommand command) { commands_.Add(command); }, clock, options);
        });
    }

    // Probes with empty connections, which the server drops, until it takes one.
    void WaitUntilListening() {
        // The temporary client is destroyed as soon as the condition has been evaluated, so each
        // probe hangs up without sending a byte.
        for (int attempt = 0; attempt < 1000 && !RawClient(SocketPath()).Connected(); ++attempt) {
            std::this_thread::sleep_for(2ms);
        }
    }

    fs::path SocketPath() const {
        return folders_.Path() / "runtime" / "Tarnesk" / "TarneskLauncher_ShowWindow";
    }

    Testing::TempDirectory folders_;
    Platform::ScopedKnownFolderRoot root_{folders_.Path()};
    ManualClock clock_;
    CommandLog commands_;
    // Declared last and so destroyed first: the jthread requests a stop and joins while the log,
    // the clock and the folders it uses still exist.
    std::jthread server_;
};

TEST_F(ShowWindowPipeServer, BadClientsAreDroppedAndTheNextOneIsServed) {
    Start();
    WaitUntilListening();
    // "shows" has no line end, so only the closing of the stream completes it. If any of these
    // lines were let through, its command would come first in the log and break the final
    // comparison.
    for (const auto bytes : {"SHOW\r\n"sv, " show\r\n"sv, "show \n"sv, "shows"sv, "Play\n"sv}) {
        RawClient wrong(SocketPath());
        wrong.Send(bytes);
        wrong.Close();
    }
    {
        RawClient tooLong(SocketPath());
        tooLong.Send(std::string(1025, 's'));
    }
    {
        RawClient nothing(SocketPath());
        nothing.Close();
    }
    // The sender runs on the system clock because nothing advances the manual one here.
    SendShowWindowCommand("show", IClock::System());
    {
        RawClient marked(SocketPath());
        marked.Send("\xEF\xBB\xBFplay");
        marked.Close();
    }
    {
        RawClient wide(SocketPath());
        // No Close is needed: the line feed completes the line while the client is still
        // connected.
        wide.Send("\xFF\xFEs\0h\0o\0w\0\r\0\n\0"sv);
    }
    EXPECT_EQ(commands_.WaitFor(3), (std::vector{PipeCommand::Show, PipeCommand::Play, PipeCommand::Show}));
}

TEST_F(ShowWindowPipeServer, OnlyProcessesOfTheSameUserAreHeard) {
    std::mutex mutex;
    std::vector<Platform::PeerCredentials> peers;
    ShowWindowPipeOptions options;
    // The kernel's report of each peer is recorded; the second peer is made to look like
    // another user's process.
    options.AcceptPeer = [&](const Platform::PeerCredentials& peer) {
        std::lock_guard lock(mutex);
        peers.push_back(peer);
        auto seen = peer;
        if (peers.size() == 2) {
            seen.UserId += 1;
        }
        return IsSameUser(seen);
    };
    Start(options);
    // WaitUntilListening is avoided here, since its probing connections could be counted as peers
    // and shift which one is the second.
    SendShowWindowCommand("show", IClock::System());  // waits for the server to listen
    try {
        SendShowWindowCommand("play", IClock::System());  // from "another user"
    } catch (const IoError&) {
        // The server may hang up on it before the line is written.
    }
    SendShowWindowCommand("show", IClock::System());
    EXPECT_EQ(commands_.WaitFor(2), (std::vector{PipeCommand::Show, PipeCommand::Show}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(peers.size(), 3u);
    // Client and server share the test's process, so the kernel must report this very process id.
    EXPECT_EQ(peers.back().ProcessId, ::getpid());
    EXPECT_EQ(peers.back().UserId, ::geteuid());
}

TEST_F(ShowWindowPipeServer, ASilentClientKeepsItsTurnUntilTheClockPassesTheReadTimeout) {
    std::atomic<int> taken = 0;
    ShowWindowPipeOptions options;
    options.ReadTimeout = 24h;  // only the test's clock can reach it
    options.AcceptPeer = [&taken](const Platform::PeerCredentials& peer) {
        ++taken;
        return IsSameUser(peer);
    };
    // Waits until the server has taken the given number of clients, and with that set their deadline.
    auto waitUntilTaken = [&taken](int count) {
        for (int attempt = 0; attempt < 5000 && taken < count; ++attempt) {
            std::this_thread::sleep_for(1ms);
        }
        return taken == count;
    };
    Start(options);
    SendShowWindowCommand("show", IClock::System());  // waits for the server to listen
    ASSERT_EQ(commands_.WaitFor(1).size(), 1u);

    RawClient late(SocketPath());
    ASSERT_TRUE(waitUntilTaken(2));
    // Stops 1 ms short of the deadline, which was set when the client was taken. Advancing before
    // waitUntilTaken had returned could let the deadline start from the later time.
    clock_.Advance(24h - 1ms);
    late.Send("play\n");  // still its turn
    EXPECT_EQ(commands_.WaitFor(2), (std::vector{PipeCommand::Show, PipeCommand::Play}));

    RawClient silent(SocketPath());
    ASSERT_TRUE(waitUntilTaken(3));
    SendShowWindowCommand("show", IClock::System());  // queues behind the silent client
    // The silent client's deadline counts from the time it was taken, so a full 24 h reaches it
    // exactly, and the queued "show" gets its turn.
    clock_.Advance(24h);
    EXPECT_EQ(commands_.WaitFor(3), (std::vector{PipeCommand::Show, PipeCommand::Play, PipeCommand::Show}));
}

TEST_F(ShowWindowPipeServer, AServerThatFailsWaitsAndStartsAgain) {
    auto& clock = clock_;
    ShowWindowPipeOptions options;
    // Held by pointer so that the fault can be lifted in mid-test. Only the creation of
    // directories fails; 0 lets other operations through.
    auto fault =
        std::make_unique<Platform::ScopedFileFault>([](Platform::FileOperation operation, const fs::path&) {
            return operation == Platform::FileOperation::CreateDirectory ? EACCES : 0;
        });
    Start(options);
    ASSERT_TRUE(WaitForWaiter(clock)) << "the failed server pauses";
    EXPECT_FALSE(fs::exists(SocketPath()));
    // The fault must go before the clock moves, or the next start would fail as well.
    fault.reset();
    clock.Advance(200ms);
    SendShowWindowCommand("play", IClock::System());
    EXPECT_EQ(commands_.WaitFor(1), std::vector{PipeCommand::Play});
}

TEST_F(ShowWindowPipeServer, StopsWhileItWaitsForAClient) {
    ShowWindowPipeOptions options;
    options.ReadTimeout = 24h;  // only the stop can end the wait for this client
    Start(options, IClock::System());
    WaitUntilListening();
    RawClient silent(SocketPath());
    ASSERT_TRUE(silent.Connected());
    server_.request_stop();
    // The join returns only if the stop broke off the wait, and it makes the check of the path run
    // after the server has finished.
    server_.join();
    EXPECT_FALSE(fs::exists(SocketPath())) << "the name is free again";
}

class ShowWindowPipeClient : public testing::Test {
protected:
    std::future<void> StartSending(std::string_view command) {
        // The view is captured, not the characters, so callers pass literals. An exception of the
        // sender is kept in the future and rethrown by get().
        return std::async(std::launch::async, [this, command] {
            SendShowWindowCommand(command, clock_, 1000ms, ShowWindowPipeName);
        });
    }

    Testing::TempDirectory folders_;
    Platform::ScopedKnownFolderRoot root_{folders_.Path()};
    ManualClock clock_;
};

TEST_F(ShowWindowPipeClient, GivesUpWhenNoServerAnswersInTime) {
    auto& clock = clock_;
    auto sending = StartSending("show");
    // The clock moves only while the client waits on it, 100 ms at a time, until its budget of
    // 1000 ms is used up, however often it tries again in between.
    while (sending.wait_for(0s) != std::future_status::ready) {
        if (clock.Waiters() > 0) {
            clock.Advance(100ms);
        }
        std::this_thread::yield();
    }
    EXPECT_THROW(sending.get(), TimeoutError);
}

TEST_F(ShowWindowPipeClient, WaitsForAServerThatIsStillStarting) {
    auto& clock = clock_;
    auto sending = StartSending("play");
    ASSERT_TRUE(WaitForWaiter(clock)) << "the client waits for a server";
    // Created only after the client is seen waiting, so its first attempt has already found no
    // server.
    Platform::LocalPipeListener listener(ShowWindowPipeName);
    clock.Advance(20ms);
    // Sending finishes before Accept is called: the kernel queues the connection and buffers the
    // short line.
    sending.get();
    auto connection = listener.Accept({});
    ASSERT_TRUE(connection);
    char received[16] = {};
    std::string text;
    // Reads until 0 bytes arrive at the end of the stream, since the line may come in pieces.
    while (const auto got =
               connection->Read(received, sizeof received, std::chrono::steady_clock::now() + 10s, {})) {
        text.append(received, got);
    }
    EXPECT_EQ(text, "play\r\n");
}

}  // namespace
}  // namespace QuendaLauncher
