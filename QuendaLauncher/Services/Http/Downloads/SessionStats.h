#pragma once
// The launcher's traffic figures for the running process: bytes from the origins, from
// peers and served to peers, the current speeds, whether peer serving is on and how many
// chunks the chunk downloader holds. The composition root owns the one instance and hands it
// to whoever writes or reads the figures; written from any thread, read by the heartbeat and
// the chunk downloader's log. A scope tells an operation when its first downloaded byte arrives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace QuendaLauncher {

class SessionStats {
public:
    // One operation's wait for its first downloaded byte. The callback runs at most once, on
    // the thread of the first positive addition made for this scope.
    class Scope {
    public:
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Ends the scope: a late addition no longer calls back.
        void Dispose();

    private:
        friend class SessionStats;
        explicit Scope(std::function<void()> callback);
        void Notify();

        std::atomic<std::function<void()>*> callback_;
    };

    // An open scope; ends it (Dispose) when it goes. The scope itself (Get) is what an
    // operation hands to the work that adds its bytes, on whatever thread that runs.
    class ScopeHandle {
    public:
        explicit ScopeHandle(std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {}
        ScopeHandle(ScopeHandle&&) = default;
        ScopeHandle& operator=(ScopeHandle&&) = delete;
        ~ScopeHandle() {
            if (scope_) {
                scope_->Dispose();
            }
        }
        void Dispose() { scope_->Dispose(); }
        const std::shared_ptr<Scope>& Get() const { return scope_; }

    private:
        std::shared_ptr<Scope> scope_;
    };

    SessionStats() = default;
    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    std::atomic<std::int64_t> TotalDownloadedBytes{0};
    std::atomic<std::int64_t> TotalUploadedBytes{0};
    std::atomic<std::int64_t> P2PDownloadedBytes{0};
    std::atomic<std::int64_t> CdnDownloadedBytes{0};
    std::atomic<std::int64_t> DownloadSpeedBps{0};
    std::atomic<std::int64_t> UploadSpeedBps{0};
    std::atomic<bool> Seeding{false};
    std::atomic<std::int32_t> CachedChunks{0};

    // Counts the bytes; a positive count tells the scope given (if any) of its first bytes.
    void AddCdnBytes(std::int64_t count, Scope* scope = nullptr);
    void AddP2PBytes(std::int64_t count, Scope* scope = nullptr);
    void SetCachedChunks(std::int32_t count) { CachedChunks.store(count); }

    // Opens a scope whose callback runs on its first downloaded byte.
    static ScopeHandle BeginScope(std::function<void()> callback);

    // Whole mebibytes, as the heartbeat publishes byte counters.
    static std::int64_t ToPublishedMebibytes(std::int64_t bytes) { return bytes / 1'048'576; }
};

}  // namespace QuendaLauncher
