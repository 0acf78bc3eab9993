/*
 * Counts downloaded bytes by source and in total, and runs a scope's callback when the first bytes
 * arrive under it. Each thread has its own current scope: BeginScope nests a new one inside it,
 * Dispose goes back to the parent, and FlowScope installs a given scope for its own lifetime.
 */
#include "QuendaLauncher/Services/Http/SessionStats.h"

namespace QuendaLauncher {

namespace {

thread_local std::shared_ptr<SessionStats::Scope> currentScope;

}  // namespace

SessionStats::Scope::Scope(std::shared_ptr<Scope> parent, std::function<void()> callback)
    : parent_(std::move(parent)), callback_(new std::function<void()>(std::move(callback))) {}

SessionStats::Scope::~Scope() {
    delete callback_.exchange(nullptr);
}

void SessionStats::Scope::Notify() {
    // The exchange gives the callback to a single caller, so it runs at most once even when
    // FlowScope has put the scope on several threads.
    std::unique_ptr<std::function<void()>> callback(callback_.exchange(nullptr));
    if (callback && *callback) {
        (*callback)();
    }
}

void SessionStats::Scope::Dispose() {
    if (disposed_) {
        return;
    }
    disposed_ = true;
    delete callback_.exchange(nullptr);
    // This sets the calling thread's scope, so Dispose belongs on the thread that began it.
    currentScope = parent_;
}

SessionStats::FlowScope::FlowScope(std::shared_ptr<Scope> scope) : previous_(std::move(currentScope)) {
    currentScope = std::move(scope);
}

SessionStats::FlowScope::~FlowScope() {
    currentScope = std::move(previous_);
}

void SessionStats::AddCdnBytes(std::int64_t count) {
    CdnDownloadedBytes.fetch_add(count);
    TotalDownloadedBytes.fetch_add(count);
    NotifyCurrent(count);
}

void SessionStats::AddP2PBytes(std::int64_t count) {
    P2PDownloadedBytes.fetch_add(count);
    TotalDownloadedBytes.fetch_add(count);
    NotifyCurrent(count);
}

void SessionStats::NotifyCurrent(std::int64_t count) {
    // An empty read does not use up the one callback.
    if (count > 0 && currentScope) {
        // Held here so that a callback that ends its own scope does not free it under us.
        const auto scope = currentScope;
        scope->Notify();
    }
}

SessionStats::ScopeHandle SessionStats::BeginScope(std::function<void()> callback) {
    std::shared_ptr<Scope> scope(new Scope(currentScope, std::move(callback)));
    currentScope = scope;
    return ScopeHandle(std::move(scope));
}

std::shared_ptr<SessionStats::Scope> SessionStats::CurrentScope() {
    return currentScope;
}

}  // namespace QuendaLauncher
