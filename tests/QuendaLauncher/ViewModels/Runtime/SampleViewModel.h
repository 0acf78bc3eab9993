#pragma once
// A small view model on the runtime, for its tests: a folder with a summary that depends on it, a
// command available only with a folder, an asynchronous measurement on the pool that waits for
// the test to let it finish, its cancellation, a heartbeat on the clock and a stall check.

#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/ViewModels/Runtime/ViewModelBase.h"

namespace QuendaLauncher::Testing {

// What the test sees of the measurement from the outside, also after the view model went.
struct MeasureProbe {
    // Opened by the test to let the pool work finish.
    std::mutex Mutex;
    std::condition_variable_any Opened;
    bool Open = false;
    std::atomic<int> PoolRuns{0};
    std::atomic<bool> PoolSawStop{false};
    QThread* PoolThread = nullptr;
    QThread* ResumedOn = nullptr;
    std::atomic<int> Resumed{0};
    // Set when the flow's frame is freed, whether it finished or was dropped.
    std::atomic<bool> FrameFreed{false};

    void Release() {
        {
            std::lock_guard lock(Mutex);
            Open = true;
        }
        Opened.notify_all();
    }
};

class SampleViewModel final : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QString folder READ Folder WRITE SetFolder NOTIFY folderChanged)
    Q_PROPERTY(QString summary READ Summary NOTIFY summaryChanged)
    Q_PROPERTY(bool isBusy READ IsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(qint64 size READ Size NOTIFY sizeChanged)
    Q_PROPERTY(QObject* clearCommand READ ClearCommand CONSTANT)
    Q_PROPERTY(QObject* measureCommand READ MeasureCommand CONSTANT)
    Q_PROPERTY(QObject* cancelCommand READ CancelCommand CONSTANT)

public:
    // Its pool work returns before its members go.
    ~SampleViewModel() override { EndLifetime(); }

    SampleViewModel(ViewModelContext context, std::shared_ptr<MeasureProbe> probe)
        : ViewModelBase(std::move(context)), probe_(std::move(probe)) {
        clear_ = MakeCommand(
            "clear", [this] { SetFolder({}); }, [this] { return !folder_.isEmpty(); });
        measure_ = MakeAsyncCommand(
            "measure", [this] { return Measure(); }, [this] { return !folder_.isEmpty(); });
        cancel_ = MakeCommand(
            "cancel", [this] { operation_->Cancel(); }, [this] { return busy_; });
        fail_ = MakeCommand("fail", [] { throw AccessDeniedError("Access to the path is denied."); });
        heartbeat_ = MakeTimer([this] { ++Beats; });
    }

    const QString& Folder() const { return folder_; }
    void SetFolder(const QString& folder) {
        if (SetProperty(folder_, folder, &SampleViewModel::folderChanged)) {
            emit summaryChanged();
            clear_->Reevaluate();
            measure_->Reevaluate();
        }
    }
    QString Summary() const { return folder_.isEmpty() ? QStringLiteral("No folder") : "Folder: " + folder_; }
    bool IsBusy() const { return busy_; }
    qint64 Size() const { return size_; }

    Command* ClearCommand() const { return clear_; }
    AsyncCommand* MeasureCommand() const { return measure_; }
    Command* CancelCommand() const { return cancel_; }
    Command* FailCommand() const { return fail_; }
    UiTimer& Heartbeat() { return *heartbeat_; }

    // Waits on the clock for a stall limit, then marks the stall.
    void WatchForStall(std::chrono::steady_clock::duration limit) {
        [](SampleViewModel* self, std::chrono::steady_clock::duration wait) -> Task<> {
            co_await self->After(wait);
            self->Stalled = true;
        }(this, limit)
                                                                                   .Start({});
    }

    int Beats = 0;
    bool Stalled = false;

signals:
    void folderChanged();
    void summaryChanged();
    void isBusyChanged();
    void sizeChanged();

private:
    struct FrameMark {
        std::shared_ptr<MeasureProbe> Probe;
        ~FrameMark() { Probe->FrameFreed = true; }
    };

    void SetBusy(bool busy) {
        if (SetProperty(busy_, busy, &SampleViewModel::isBusyChanged)) {
            cancel_->Reevaluate();
        }
    }

    Task<> Measure() {
        FrameMark mark{probe_};
        operation_ = NewCancellation();
        SetBusy(true);
        const std::stop_token token = operation_->Token();
        const auto probe = probe_;
        const std::string folder = folder_.toStdString();
        qint64 size = 0;
        // No guard object resets the state: a flow dropped with its view model frees its locals
        // after the view model has gone.
        try {
            auto measure = [probe, token, folder]() -> qint64 {
                ++probe->PoolRuns;
                probe->PoolThread = QThread::currentThread();
                std::unique_lock lock(probe->Mutex);
                if (!probe->Opened.wait(lock, token, [&] { return probe->Open; })) {
                    probe->PoolSawStop = true;
                    throw CancelledError("The measurement was cancelled.");
                }
                if (folder == "unreadable") {
                    throw AccessDeniedError("Access to the path is denied.");
                }
                return static_cast<qint64>(folder.size());
            };
            size = co_await OnPool(measure);
        } catch (...) {
            SetBusy(false);
            throw;
        }
        SetBusy(false);
        probe_->ResumedOn = QThread::currentThread();
        ++probe_->Resumed;
        SetProperty(size_, size, &SampleViewModel::sizeChanged);
    }

    std::shared_ptr<MeasureProbe> probe_;
    QString folder_;
    bool busy_ = false;
    qint64 size_ = 0;
    Command* clear_ = nullptr;
    AsyncCommand* measure_ = nullptr;
    Command* cancel_ = nullptr;
    Command* fail_ = nullptr;
    std::unique_ptr<UiTimer> heartbeat_;
    std::shared_ptr<CancellationSource> operation_;
};

}  // namespace QuendaLauncher::Testing
