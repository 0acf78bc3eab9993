#pragma once
// The progress sink of long operations. Operations take an IProgress<T>* that may be null.

#include <functional>
#include <utility>

namespace QuendaLauncher {

template <typename T>
class IProgress {
public:
    virtual ~IProgress() = default;
    virtual void Report(const T& value) = 0;
};

// Forwards every report to a function, on the reporting thread.
template <typename T>
class ProgressCallback final : public IProgress<T> {
public:
    explicit ProgressCallback(std::function<void(const T&)> callback) : callback_(std::move(callback)) {}
    void Report(const T& value) override { callback_(value); }

private:
    std::function<void(const T&)> callback_;
};

template <typename T>
void ReportProgress(IProgress<T>* progress, const T& value) {
    if (progress != nullptr) {
        progress->Report(value);
    }
}

}  // namespace QuendaLauncher
