#pragma once
// A stop source that stops when either of two tokens does, or when asked directly: the
// link between a caller's cancellation and a guard of its own (a watchdog, a time-out).

#include <optional>
#include <stop_token>

namespace QuendaLauncher {

class LinkedStopSource {
public:
    explicit LinkedStopSource(const std::stop_token& first, const std::stop_token& second = {}) {
        first_.emplace(first, Forward{&source_});
        second_.emplace(second, Forward{&source_});
    }
    LinkedStopSource(const LinkedStopSource&) = delete;
    LinkedStopSource& operator=(const LinkedStopSource&) = delete;

    std::stop_token Token() const { return source_.get_token(); }
    bool StopRequested() const { return source_.stop_requested(); }
    void RequestStop() { source_.request_stop(); }

private:
    struct Forward {
        std::stop_source* Source;
        void operator()() const { Source->request_stop(); }
    };

    std::stop_source source_;
    std::optional<std::stop_callback<Forward>> first_;
    std::optional<std::stop_callback<Forward>> second_;
};

}  // namespace QuendaLauncher
