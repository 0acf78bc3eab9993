#pragma once
// The launcher's traffic figures for the running process: bytes from the origins, from
// peers and served to peers, the current speeds, whether peer serving is on and how many
// chunks the chunk downloader holds. Written from any thread, read by the heartbeat and the
// chunk downloader's log. A scope tells an operation when its first downloaded byte arrives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace QuendaLauncher {

class SessionStats {
public:
    // One operation's wait for its first downloaded byte. The callback runs at most once, on
    // the thread of the first positive addition made while this is the innermost scope.
    class Scope {
    public:
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // Ends the scope: a late addition no longer calls back, and the scope that was current
        // when this one began is current again on this thread.
        void Dispose();

    private:
        friend class SessionStats;
        Scope(std::shared_ptr<Scope> parent, std::function<void()> callback);
        void Notify();

        std::shared_ptr<Scope> parent_;
        std::atomic<std::function<void()>*> callback_;
        bool disposed_ = false;
    };

    // Carries the current scope of one flow into work it runs on another thread: while it
    // lives, that thread's current scope is the one the flow had.
    class FlowScope {
    public:
        explicit FlowScope(std::shared_ptr<Scope> scope);
        ~FlowScope();
        FlowScope(const FlowScope&) = delete;
        FlowScope& operator=(const FlowScope&) = delete;

    private:
        std::shared_ptr<Scope> previous_;
    };

    static inline std::atomic<std::int64_t> TotalDownloadedBytes{0};
    static inline std::atomic<std::int64_t> TotalUploadedBytes{0};
    static inline std::atomic<std::int64_t> P2PDownloadedBytes{0};
    static inline std::atomic<std::int64_t> CdnDownloadedBytes{0};
    static inline std::atomic<std::int64_t> DownloadSpeedBps{0};
    static inline std::atomic<std::int64_t> UploadSpeedBps{0};
    static inline std::atomic<bool> Seeding{false};
    static inline std::atomic<std::int32_t> CachedChunks{0};

    static void AddCdnBytes(std::int64_t count);
    static void AddP2PBytes(std::int64_t count);
    static void SetCachedChunks(std::int32_t count) { CachedChunks.store(count); }

    // An open scope; ends it (Dispose) when it goes.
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

    private:
        std::shared_ptr<Scope> scope_;
    };

    // Opens a scope inside the calling thread's current one and makes it current.
    static ScopeHandle BeginScope(std::function<void()> callback);
    // The calling thread's current scope (null when none), to hand to a FlowScope.
    static std::shared_ptr<Scope> CurrentScope();

    // Whole mebibytes, as the heartbeat publishes byte counters.
    static std::int64_t ToPublishedMebibytes(std::int64_t bytes) { return bytes / 1'048'576; }

private:
    static void NotifyCurrent(std::int64_t count);
};

}  // namespace QuendaLauncher
