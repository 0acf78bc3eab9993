#pragma once
// A small typed event. Emit calls the handlers of a snapshot taken under the lock, so a
// handler never runs under a lock it may take again, and may connect or disconnect freely.
// A handler connected during an emit first runs at the next one; a handler disconnected
// during an emit (by another handler on the same thread) does not run after that.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace QuendaLauncher {

template <typename... Args>
class Signal {
public:
    using Handler = std::function<void(Args...)>;
    using Connection = std::uint64_t;

    Connection Connect(Handler handler) {
        std::lock_guard lock(mutex_);
        auto next = std::make_shared<Handlers>(handlers_ ? *handlers_ : Handlers{});
        const Connection id = nextId_++;
        next->emplace_back(id, std::move(handler));
        handlers_ = std::move(next);
        return id;
    }

    void Disconnect(Connection connection) {
        std::lock_guard lock(mutex_);
        if (!handlers_) {
            return;
        }
        auto next = std::make_shared<Handlers>(*handlers_);
        std::erase_if(*next, [connection](const auto& entry) { return entry.first == connection; });
        handlers_ = std::move(next);
    }

    // Whether any handler is connected now.
    bool HasHandlers() const {
        std::lock_guard lock(mutex_);
        return handlers_ && !handlers_->empty();
    }

    void Emit(Args... args) const {
        std::shared_ptr<const Handlers> snapshot;
        {
            std::lock_guard lock(mutex_);
            snapshot = handlers_;
        }
        if (!snapshot) {
            return;
        }
        for (const auto& entry : *snapshot) {
            // An earlier handler may have disconnected this one (and released what it uses).
            if (IsConnected(snapshot, entry.first)) {
                entry.second(args...);
            }
        }
    }

private:
    using Handlers = std::vector<std::pair<Connection, Handler>>;

    bool IsConnected(const std::shared_ptr<const Handlers>& snapshot, Connection connection) const {
        std::lock_guard lock(mutex_);
        if (handlers_ == snapshot) {
            return true;
        }
        return handlers_ &&
               std::any_of(handlers_->begin(), handlers_->end(),
                           [connection](const auto& entry) { return entry.first == connection; });
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const Handlers> handlers_;
    Connection nextId_ = 1;
};

}  // namespace QuendaLauncher
