#pragma once
// Shared set-up of the download service tests: a service whose waits between attempts are
// recorded instead of slept, over a libcurl handler that trusts the test CA, and servers
// reached as "https://localhost:<port>" (outside the origin hosts, so no mirror applies).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "fixtures/FaultServer.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {

// A clock whose waits return at once; it keeps what was asked and can act on each wait. Its
// deadlines (the services' timers wait on them) fall due as real time passes or at once when
// the test moves the clock on with Advance.
class RecordingClock final : public IClock {
public:
    std::chrono::system_clock::time_point UtcNow() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(Offset());
    }
    std::chrono::steady_clock::time_point SteadyNow() const override {
        return std::chrono::steady_clock::now() + Offset();
    }
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        }
        if (OnWait) {
            OnWait();
        }
        return !token.stop_requested();
    }
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) override {
        std::unique_lock lock(mutex_);
        ++pendingDeadlines_;
        for (;;) {
            const auto real = deadline - offset_;
            if (token.stop_requested() || std::chrono::steady_clock::now() >= real) {
                break;
            }
            const auto seen = offset_;
            moved_.wait_until(lock, token, real, [&] { return offset_ != seen; });
        }
        --pendingDeadlines_;
        return !token.stop_requested();
    }
    void Advance(std::chrono::steady_clock::duration duration) {
        {
            std::lock_guard lock(mutex_);
            offset_ += duration;
        }
        moved_.notify_all();
    }
    // How many deadlines are being waited for now.
    int PendingDeadlines() const {
        std::lock_guard lock(mutex_);
        return pendingDeadlines_;
    }
    std::vector<std::chrono::milliseconds> Waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }
    std::function<void()> OnWait;

private:
    std::chrono::steady_clock::duration Offset() const {
        std::lock_guard lock(mutex_);
        return offset_;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any moved_;
    std::vector<std::chrono::milliseconds> waits_;
    std::chrono::steady_clock::duration offset_{};
    int pendingDeadlines_ = 0;
};

// Every log line written while it lives, of every level.
using LogLines = LogRecorder;

class DownloadTestBed {
public:
    explicit DownloadTestBed(FaultServer::Handler handler = {})
        : origin_(IClock::System(), originTimers_, TestOriginSettings(folder_.Path())),
          server_(
              OriginTestBed::Shared().Pki().ServerCertificate, OriginTestBed::Shared().Pki().ServerKey,
              handler ? std::move(handler) : [](const FaultRequest&) { return FaultResponse{}; }) {}

    // A service over a fresh handler, on Clock and Timers; the options' connection and origin are
    // filled in.
    std::unique_ptr<DownloadService> Service(DownloadServiceOptions options = {}) {
        CurlHandlerOptions curl;
        curl.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
        if (!options.Connection) {
            options.Connection = std::make_shared<CurlHttpHandler>(curl);
        }
        options.Origin = &origin_;
        return std::make_unique<DownloadService>(Clock, Timers, std::move(options));
    }

    FaultServer& Server() { return server_; }
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(server_.Port()) + path;
    }
    static std::string NginxUrl(const std::string& path) {
        return "https://localhost:" + std::to_string(OriginTestBed::Shared().PrimaryPort()) + path;
    }
    const std::filesystem::path& Folder() const { return folder_.Path(); }
    OriginState& Origin() { return origin_; }

    RecordingClock Clock;
    TimerQueue Timers{Clock};

private:
    TempDirectory folder_;
    TimerQueue originTimers_{IClock::System()};
    OriginState origin_;
    FaultServer server_;
};

// Content that shows any misplaced byte: each position's value depends on it and on seed.
inline std::string PatternContent(std::size_t size, unsigned seed = 1) {
    std::string content(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& c : content) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

}  // namespace QuendaLauncher::Testing
