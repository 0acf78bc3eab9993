#pragma once
// A download service that passes every call to a real one and keeps what was asked of it, so
// that a test sees which objects went over the network and whether a file came in segments.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"

namespace QuendaLauncher::Testing {

class RecordingDownloads final : public IDownloadService {
public:
    explicit RecordingDownloads(std::shared_ptr<IDownloadService> inner) : inner_(std::move(inner)) {}

    std::string DownloadText(const std::string& url, std::stop_token token) override {
        Record("text " + url);
        return inner_->DownloadText(url, std::move(token));
    }
    std::vector<std::uint8_t> DownloadBytes(const std::string& url, IProgress<DownloadProgress>* progress,
                                            std::stop_token token) override {
        return DownloadBytesAsTheyArrive(url, progress, {}, std::move(token));
    }
    std::vector<std::uint8_t> DownloadBytesAsTheyArrive(const std::string& url,
                                                        IProgress<DownloadProgress>* progress,
                                                        const BodyPieceSink& pieces,
                                                        std::stop_token token) override {
        Record("bytes " + url);
        if (BeforeBytes) {
            BeforeBytes(url);
        }
        return inner_->DownloadBytesAsTheyArrive(url, progress, pieces, std::move(token));
    }
    void DownloadFile(const std::string& url, const std::filesystem::path& destination,
                      IProgress<DownloadProgress>* progress, std::stop_token token, bool resume) override {
        Record("stream " + url);
        inner_->DownloadFile(url, destination, progress, std::move(token), resume);
    }
    bool TryDownloadFileInParallel(const std::string& url, const std::filesystem::path& destination,
                                   std::int64_t totalSize, int segmentCount,
                                   IProgress<DownloadProgress>* progress, std::stop_token token) override {
        const bool done = inner_->TryDownloadFileInParallel(url, destination, totalSize, segmentCount,
                                                            progress, std::move(token));
        Record((done ? "segments " : "segments failed ") + url);
        return done;
    }
    std::string DownloadStringCached(const std::string& url, const std::filesystem::path& cachePath,
                                     std::stop_token token) override {
        Record("cached " + url);
        return inner_->DownloadStringCached(url, cachePath, std::move(token));
    }

    // Runs before each download into memory is passed on.
    std::function<void(const std::string& url)> BeforeBytes;

    // Each call as "<kind> <url>", in the order they began ("segments" when they ended).
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Forgets the calls made so far.
    void Clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Whether any call's URL ends with the path.
    bool Asked(const std::string& pathEnd) const {
        std::lock_guard lock(mutex_);
        for (const std::string& call : calls_) {
            if (call.ends_with(pathEnd)) {
                return true;
            }
        }
        return false;
    }

    // The objects of the game tree ("ridazar/...") that were asked for, as often as they were.
    std::multiset<std::string> GameObjects() const {
        std::lock_guard lock(mutex_);
        std::multiset<std::string> objects;
        for (const std::string& call : calls_) {
            const auto at = call.find("/_game/ridazar/");
            if (at != std::string::npos) {
                objects.insert(call.substr(at + std::string_view("/_game/").size()));
            }
        }
        return objects;
    }

private:
    void Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    std::shared_ptr<IDownloadService> inner_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace QuendaLauncher::Testing
