/*
 * Counts downloaded bytes per source and in total, and lets a scope react to its first positive
 * addition. Notify, Dispose and the destructor each take the callback pointer by atomic exchange,
 * so whichever comes first owns it.
 */
#include "QuendaLauncher/Services/Http/Downloads/SessionStats.h"

namespace QuendaLauncher {

SessionStats::Scope::Scope(std::function<void()> callback)
    : callback_(new std::function<void()>(std::move(callback))) {}

SessionStats::Scope::~Scope() {
    delete callback_.exchange(nullptr);
}

void SessionStats::Scope::Notify() {
    // Emptying the slot before the call means that a second thread, or a nested Notify, finds null
    // and does nothing.
    std::unique_ptr<std::function<void()>> callback(callback_.exchange(nullptr));
    if (callback && *callback) {
        (*callback)();
    }
}

void SessionStats::Scope::Dispose() {
    delete callback_.exchange(nullptr);
}

void SessionStats::AddCdnBytes(std::int64_t count, Scope* scope) {
    CdnDownloadedBytes.fetch_add(count);
    TotalDownloadedBytes.fetch_add(count);
    if (count > 0 && scope != nullptr) {
        scope->Notify();
    }
}

void SessionStats::AddP2PBytes(std::int64_t count, Scope* scope) {
    P2PDownloadedBytes.fetch_add(count);
    TotalDownloadedBytes.fetch_add(count);
    if (count > 0 && scope != nullptr) {
        scope->Notify();
    }
}

SessionStats::ScopeHandle SessionStats::BeginScope(std::function<void()> callback) {
    return ScopeHandle(std::shared_ptr<Scope>(new Scope(std::move(callback))));
}

}  // namespace QuendaLauncher
