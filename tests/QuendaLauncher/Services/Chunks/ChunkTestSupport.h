#pragma once
// Shared pieces of the chunk tests: chunk contents with their hashes, a CDN chunk source over a
// test server, and a manual clock that moves on while the workers wait.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuendaLauncher/Services/Chunks/CdnChunkSource.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher::Testing {

struct TestChunk {
    std::string Hash;
    std::string Content;
};

inline std::vector<TestChunk> MakeChunks(int count, std::size_t size = 4096) {
    std::vector<TestChunk> chunks;
    for (int i = 0; i < count; ++i) {
        auto content = PatternContent(size, static_cast<unsigned>(i + 11));
        chunks.push_back({Sha256Hex(content), std::move(content)});
    }
    return chunks;
}

inline std::vector<std::string> HashesOf(const std::vector<TestChunk>& chunks) {
    std::vector<std::string> hashes;
    for (const auto& chunk : chunks) {
        hashes.push_back(chunk.Hash);
    }
    return hashes;
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// A CDN chunk source named name whose base is bed's server + basePath, on clock and on timers of
// its own over it, which live as long as the source.
inline std::shared_ptr<CdnChunkSource> MakeCdnSource(DownloadTestBed& bed, const std::string& name,
                                                     const std::string& basePath, IClock& clock,
                                                     CdnChunkSourceOptions options = {}) {
    struct WithTimers {
        WithTimers(IClock& clock, const std::string& name, const std::string& base, const std::string& probe,
                   CdnChunkSourceOptions options)
            : Timers(clock),
              Source(
                  name, [base] { return base; }, [probe] { return probe; }, 30, 3, clock, Timers,
                  std::move(options)) {}
        TimerQueue Timers;
        CdnChunkSource Source;
    };
    CurlHandlerOptions curl;
    curl.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
    curl.AutomaticDecompression = false;
    options.Connection = std::make_shared<CurlHttpHandler>(curl);
    options.Origin = &bed.Origin();
    auto owned = std::make_shared<WithTimers>(clock, name, bed.Url(basePath),
                                              bed.Url(basePath + "/version.txt"), std::move(options));
    return std::shared_ptr<CdnChunkSource>(owned, &owned->Source);
}

// A manual clock that moves itself on, in small steps, while some thread waits on it and no
// thread does work held with Hold(): back-offs and idle limits pass without real waiting, yet
// a worker's idle time does not run out while another worker is still downloading.
class SteppingClock final : public IClock {
public:
    static constexpr std::chrono::milliseconds Step{10};

    SteppingClock() : driver_([this](std::stop_token stop) { Drive(stop); }) {}

    std::chrono::system_clock::time_point UtcNow() const override { return clock_.UtcNow(); }
    std::chrono::steady_clock::time_point SteadyNow() const override { return clock_.SteadyNow(); }
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
            ++waiting_;
            // Work that waits (a source's own back-off) lets time move meanwhile.
            busy_ -= HoldDepth();
        }
        changed_.notify_all();
        const bool reached = clock_.WaitFor(duration, token);
        {
            std::lock_guard lock(mutex_);
            --waiting_;
            busy_ += HoldDepth();
        }
        changed_.notify_all();
        return reached;
    }

    // A timer queue waits for time that the work moves: its wait does not drive the clock, or the
    // deadline of a request still on the wire would pass while the request runs.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token token) override {
        return clock_.WaitUntil(deadline, std::move(token));
    }

    // Time stands still while the returned guard lives, unless its thread waits on the clock.
    [[nodiscard]] auto Hold() {
        struct Guard {
            SteppingClock& Clock;
            ~Guard() { Clock.Release(); }
        };
        {
            std::lock_guard lock(mutex_);
            ++busy_;
            ++HoldDepth();
        }
        return Guard{*this};
    }

    std::vector<std::chrono::milliseconds> Waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    static int& HoldDepth() {
        thread_local int depth = 0;
        return depth;
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            --busy_;
            --HoldDepth();
        }
        changed_.notify_all();
    }
    void Drive(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (changed_.wait(lock, stop, [this] { return waiting_ > 0 && busy_ == 0; })) {
            lock.unlock();
            clock_.Advance(Step);
            std::this_thread::yield();
            lock.lock();
        }
    }

    ManualClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    int waiting_ = 0;
    int busy_ = 0;
    std::vector<std::chrono::milliseconds> waits_;
    // Last, so that it stops before the rest goes.
    std::jthread driver_;
};

}  // namespace QuendaLauncher::Testing
