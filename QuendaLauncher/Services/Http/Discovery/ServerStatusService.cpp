#include "QuendaLauncher/Services/Http/Discovery/ServerStatusService.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/Descriptor.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

namespace QuendaLauncher {

namespace {

// The longest real wait between two looks at the clock and the token: the deadline is the
// clock's, so a clock that a test moves is seen within one slice.
constexpr std::chrono::milliseconds WaitSlice{50};

// One connect attempt to one resolved address, until the deadline; true once connected.
bool ConnectOnce(const addrinfo& address, const IClock& clock, std::chrono::steady_clock::time_point deadline,
                 const std::stop_token& token) {
    Platform::Descriptor socket(
        ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.Get() < 0) {
        return false;
    }
    if (::connect(socket.Get(), address.ai_addr, address.ai_addrlen) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    for (;;) {
        ThrowIfStopRequested(token);
        // Short slices, so that the caller's cancellation is seen promptly.
        const auto slice = NextWaitSlice(clock, deadline, WaitSlice);
        if (slice <= std::chrono::milliseconds::zero()) {
            return false;
        }
        pollfd entry{socket.Get(), POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof(error);
            return ::getsockopt(socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
    }
}

using AddressList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Resolves the name on the pool: a system resolver waits for its name servers as long as it
// likes and cannot be interrupted, yet the lookup belongs to the connect budget and a stop must
// end the probe. A lookup given up on frees its own result when it ends.
AddressList ResolveWithin(ThreadPool& pool, const AddressResolver& resolve, const std::string& host, int port,
                          const IClock& clock, std::chrono::steady_clock::time_point deadline,
                          const std::stop_token& token) {
    struct Lookup {
        std::mutex Mutex;
        std::condition_variable_any Finished;
        bool Done = false;
        bool Abandoned = false;
        int Status = EAI_FAIL;
        addrinfo* Result = nullptr;
    };
    auto lookup = std::make_shared<Lookup>();
    auto work = [lookup, resolve, host, service = std::to_string(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* found = nullptr;
        const int status = resolve(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard lock(lookup->Mutex);
        if (lookup->Abandoned) {
            if (found != nullptr) {
                ::freeaddrinfo(found);
            }
            return;
        }
        lookup->Status = status;
        lookup->Result = found;
        lookup->Done = true;
        lookup->Finished.notify_all();
    };
    pool.Submit(std::move(work));
    std::unique_lock lock(lookup->Mutex);
    for (auto slice = NextWaitSlice(clock, deadline, WaitSlice);
         !lookup->Done && !token.stop_requested() && slice.count() > 0;
         slice = NextWaitSlice(clock, deadline, WaitSlice)) {
        lookup->Finished.wait_for(lock, token, slice, [&] { return lookup->Done; });
    }
    if (!lookup->Done) {
        lookup->Abandoned = true;
        lock.unlock();
        ThrowIfStopRequested(token);
        return AddressList(nullptr, &::freeaddrinfo);
    }
    AddressList addresses(lookup->Result, &::freeaddrinfo);
    if (lookup->Status != 0) {
        addresses.reset();
    }
    return addresses;
}

}  // namespace

ServerStatusService::ServerStatusService(IClock& clock, ThreadPool& pool, ServerStatusOptions options)
    : options_(std::move(options)), clock_(clock), pool_(pool) {}

bool ServerStatusService::TryParseEndpoint(std::string_view address, std::string& host, int& port) {
    host.clear();
    port = 0;
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size()) {
        return false;
    }
    const std::string_view hostText = Trim(address.substr(0, colon));
    std::string_view portText = Trim(address.substr(colon + 1));
    bool negative = false;
    if (!portText.empty() && (portText.front() == '+' || portText.front() == '-')) {
        negative = portText.front() == '-';
        portText.remove_prefix(1);
    }
    // One sign at most: from_chars would take a second minus as the number's own.
    if (portText.empty() || portText.front() < '0' || portText.front() > '9') {
        return false;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size()) {
        return false;
    }
    if (negative) {
        value = -value;
    }
    if (hostText.empty() || value <= 0 || value >= 65536) {
        return false;
    }
    host = std::string(hostText);
    port = static_cast<int>(value);
    return true;
}

bool ServerStatusService::Probe(const std::string& host, int port, std::stop_token token) const {
    ThrowIfStopRequested(token);
    const auto deadline = clock_.SteadyNow() + options_.ConnectTimeout;
    // An IPv6 literal may come in brackets.
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    const AddressList addresses =
        ResolveWithin(pool_, options_.Resolve ? options_.Resolve : AddressResolver(&::getaddrinfo), name,
                      port, clock_, deadline, token);
    // A stop during the lookup ends the probe even when the lookup failed meanwhile: the loop
    // must not report an answer after its caller has moved on.
    ThrowIfStopRequested(token);
    if (!addresses) {
        return false;
    }
    // The resolved addresses are tried in turn within the one connect budget.
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
        if (ConnectOnce(*address, clock_, deadline, token)) {
            return true;
        }
    }
    ThrowIfStopRequested(token);
    return false;
}

void ServerStatusService::Start(const ServerProfile& profile, std::function<void(bool online)> onChange,
                                std::stop_token token) {
    const std::string& address = profile.LinkServerAddress;
    if (IsBlank(address)) {
        return;
    }
    std::string host;
    int port = 0;
    if (!TryParseEndpoint(address, host, port)) {
        Logger::Warning("ServerStatus: invalid endpoint '" + BoundForMessage(address, 200) +
                        "' for server '" + profile.Id + "'");
        return;
    }
    std::optional<bool> reported;
    while (!token.stop_requested()) {
        const bool online = Probe(host, port, token);
        if (online != reported) {
            reported = online;
            Logger::Debug("ServerStatus: " + profile.Id + " " + host + ":" + std::to_string(port) +
                          " \u2192 " + (online ? "ONLINE" : "OFFLINE"));
            try {
                if (onChange) {
                    onChange(online);
                }
            } catch (const std::exception& failure) {
                Logger::Warning(std::string("ServerStatus: onChange callback failed: ") + failure.what());
            }
        }
        if (!clock_.WaitFor(options_.Pause, token)) {
            return;
        }
    }
}

}  // namespace QuendaLauncher
