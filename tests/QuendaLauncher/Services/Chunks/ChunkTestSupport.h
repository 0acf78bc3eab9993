#pragma once
// Shared pieces of the chunk tests: chunk contents with their hashes, a CDN chunk source over a
// test server, and a clock whose waits pass at once in a time of each thread's own.

#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Chunks/CdnChunkSource.h"
#include "QuendaLauncher/Services/Http/DownloadTestBed.h"
#include "QuendaLauncher/Utils/Hashing.h"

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

// A CDN chunk source named name whose base is bed's server + basePath.
inline std::shared_ptr<CdnChunkSource> MakeCdnSource(DownloadTestBed& bed, const std::string& name,
                                                     const std::string& basePath, IClock& clock,
                                                     CdnChunkSourceOptions options = {}) {
    CurlHandlerOptions curl;
    curl.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
    curl.AutomaticDecompression = false;
    options.Connection = std::make_shared<CurlHttpHandler>(curl);
    options.Origin = &bed.Origin();
    options.Clock = &clock;
    const std::string base = bed.Url(basePath);
    const std::string probe = bed.Url(basePath + "/version.txt");
    return std::make_shared<CdnChunkSource>(
        name, [base] { return base; }, [probe] { return probe; }, 30, 3, options);
}

// Waits pass at once (after a short real pause that lets other threads run) and move only the
// waiting thread's time, so one thread's waits never age another thread's idle time.
class FastClock final : public IClock {
public:
    std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point SteadyNow() const override {
        return std::chrono::steady_clock::now() + Offset();
    }
    bool WaitFor(std::chrono::steady_clock::duration duration, std::stop_token token) override {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        }
        std::this_thread::sleep_for(duration / 400);
        Offset() += duration;
        return !token.stop_requested();
    }
    std::vector<std::chrono::milliseconds> Waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    static std::chrono::steady_clock::duration& Offset() {
        thread_local std::chrono::steady_clock::duration offset{};
        return offset;
    }
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace QuendaLauncher::Testing
