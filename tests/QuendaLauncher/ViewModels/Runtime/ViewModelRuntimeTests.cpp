#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <memory>
#include <thread>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "SampleViewModel.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/ProcessEvents.h"

namespace QuendaLauncher {
namespace {

using namespace std::chrono_literals;
using Testing::MeasureProbe;
using Testing::SampleViewModel;

using Testing::ProcessEventsUntil;

// Runs what is posted to the UI thread up to now: a marker posted last comes back last.
void Drain(Dispatcher& ui) {
    bool reached = false;
    ui.Post([&] { reached = true; });
    ASSERT_TRUE(ProcessEventsUntil([&] { return reached; }));
}

class ViewModelRuntime : public ::testing::Test {
protected:
    ManualClock clock;
    // One worker: work queued after another runs once that one has ended.
    ThreadPool pool{1};
    TimerQueue timers{clock};
    Dispatcher ui;
    std::shared_ptr<MeasureProbe> probe = std::make_shared<MeasureProbe>();
    std::unique_ptr<SampleViewModel> model =
        std::make_unique<SampleViewModel>(ViewModelContext{ui, pool, timers, {}}, probe);
};

TEST_F(ViewModelRuntime, APropertyNotifiesOnlyOnARealChangeAndNotifiesItsDependants) {
    QSignalSpy folder(model.get(), &SampleViewModel::folderChanged);
    QSignalSpy summary(model.get(), &SampleViewModel::summaryChanged);
    QSignalSpy clearAvailability(model->ClearCommand(), &Command::canExecuteChanged);
    EXPECT_FALSE(model->ClearCommand()->CanExecute());

    struct Step {
        QString Value;
        int FolderChanges;
        bool CanClear;
        QString Summary;
    };
    const std::vector<Step> steps = {
        {"C:/Games/Tarnesk", 1, true, "Folder: C:/Games/Tarnesk"},
        {"C:/Games/Tarnesk", 1, true, "Folder: C:/Games/Tarnesk"},  // the same value: nothing
        {"D:/Tarnesk", 2, true, "Folder: D:/Tarnesk"},
        {"", 3, false, "No folder"},
    };
    for (const auto& step : steps) {
        model->setProperty("folder", step.Value);
        EXPECT_EQ(folder.count(), step.FolderChanges) << step.Value.toStdString();
        EXPECT_EQ(summary.count(), step.FolderChanges) << step.Value.toStdString();
        EXPECT_EQ(model->property("summary").toString(), step.Summary);
        EXPECT_EQ(model->ClearCommand()->property("canExecute").toBool(), step.CanClear);
    }
    // Available, still available, unavailable: two changes of availability.
    EXPECT_EQ(clearAvailability.count(), 2);

    // A command that is unavailable does nothing when executed.
    model->ClearCommand()->execute();
    EXPECT_EQ(folder.count(), 3);
}

TEST_F(ViewModelRuntime, AnAsyncCommandIsUnavailableWhileItRunsAndItsFlowGoesOnOnTheUiThread) {
    model->SetFolder("C:/Games");
    AsyncCommand* measure = model->MeasureCommand();
    QSignalSpy running(measure, &AsyncCommand::isRunningChanged);
    ASSERT_TRUE(measure->CanExecute());

    QMetaObject::invokeMethod(measure, "execute");
    EXPECT_TRUE(measure->IsRunning());
    EXPECT_FALSE(measure->CanExecute());
    EXPECT_TRUE(model->IsBusy());
    EXPECT_TRUE(model->CancelCommand()->CanExecute());
    measure->execute();  // refused while the first run goes on
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->PoolRuns.load() == 1; }));

    probe->Release();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !measure->IsRunning(); }));
    EXPECT_EQ(probe->PoolRuns.load(), 1);
    EXPECT_NE(probe->PoolThread, QThread::currentThread());
    EXPECT_EQ(probe->ResumedOn, QThread::currentThread());
    EXPECT_EQ(model->Size(), 8);
    EXPECT_FALSE(model->IsBusy());
    EXPECT_TRUE(measure->CanExecute());
    EXPECT_FALSE(model->CancelCommand()->CanExecute());
    EXPECT_EQ(running.count(), 2);
    EXPECT_TRUE(probe->FrameFreed);
}

TEST_F(ViewModelRuntime, CancellingFromTheViewModelStopsThePoolWorkAndEndsTheFlow) {
    Testing::LogRecorder log;
    model->SetFolder("C:/Games");
    model->MeasureCommand()->execute();
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->PoolRuns.load() == 1; }));

    model->CancelCommand()->execute();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !model->MeasureCommand()->IsRunning(); }));
    EXPECT_TRUE(probe->PoolSawStop);
    EXPECT_EQ(probe->Resumed.load(), 0);
    EXPECT_FALSE(model->IsBusy());
    EXPECT_EQ(log.Count(LogLevel::Info, "Command measure was cancelled"), 1);
    EXPECT_TRUE(log.At(LogLevel::Error).empty());
}

TEST_F(ViewModelRuntime, AnExceptionEscapingACommandIsLoggedWithItsKindAndTheProcessGoesOn) {
    Testing::LogRecorder log(LogLevel::Error);
    model->FailCommand()->execute();
    ASSERT_EQ(log.Count(LogLevel::Error, "Command fail failed (ACCESS)"), 1);

    // The same from a flow: the failure on the pool reaches the UI thread and stops there.
    model->SetFolder("unreadable");
    model->MeasureCommand()->execute();
    probe->Release();
    ASSERT_TRUE(ProcessEventsUntil([&] { return !model->MeasureCommand()->IsRunning(); }));
    EXPECT_EQ(log.Count(LogLevel::Error, "Command measure failed (ACCESS)"), 1);
    EXPECT_FALSE(model->IsBusy());
    EXPECT_TRUE(model->MeasureCommand()->CanExecute());

    // A handler of the context sees it too, with the command's name.
    std::vector<std::string> seen;
    SampleViewModel reporting(
        ViewModelContext{ui, pool, timers,
                         [&](std::string_view command, std::exception_ptr) { seen.emplace_back(command); }},
        probe);
    reporting.FailCommand()->execute();
    EXPECT_EQ(seen, std::vector<std::string>{"fail"});
}

TEST_F(ViewModelRuntime, AViewModelThatGoesCancelsItsWorkAndALateResultDoesNothing) {
    model->SetFolder("C:/Games");
    model->MeasureCommand()->execute();
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->PoolRuns.load() == 1; }));

    model.reset();
    // The pool work sees the view model's lifetime stop; its result comes back to nobody.
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->FrameFreed.load(); }));
    EXPECT_TRUE(probe->PoolSawStop);
    EXPECT_EQ(probe->Resumed.load(), 0);
}

// The view model waits in its destructor until its work on the pool has returned, so that no
// work still uses what it is made of once it is gone.
TEST_F(ViewModelRuntime, AViewModelThatGoesWaitsForItsPoolWorkToReturn) {
    model->SetFolder("C:/Games");
    model->MeasureCommand()->execute();
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->PoolRuns.load() == 1; }));

    model.reset();
    EXPECT_TRUE(probe->PoolSawStop);
}

TEST_F(ViewModelRuntime, ALateResultOfFinishedWorkIsDroppedWhenTheViewModelWentMeanwhile) {
    model->SetFolder("C:/Games");
    model->MeasureCommand()->execute();
    probe->Release();
    // The work finishes and posts its result; the view model goes before the UI thread runs it.
    pool.Submit([] {}).wait();
    EXPECT_EQ(probe->PoolRuns.load(), 1);
    model.reset();
    ASSERT_TRUE(ProcessEventsUntil([&] { return probe->FrameFreed.load(); }));
    EXPECT_EQ(probe->Resumed.load(), 0);
}

TEST_F(ViewModelRuntime, TimersAndWaitsRunOnTheInjectedClockWithoutSleeping) {
    model->Heartbeat().Start(1s, true);
    model->WatchForStall(30s);
    clock.Advance(1s);
    ASSERT_TRUE(ProcessEventsUntil([&] { return model->Beats == 1; }));
    clock.Advance(1s);
    ASSERT_TRUE(ProcessEventsUntil([&] { return model->Beats == 2; }));
    EXPECT_FALSE(model->Stalled);

    clock.Advance(28s);
    ASSERT_TRUE(ProcessEventsUntil([&] { return model->Stalled; }));

    // A stopped timer ticks no more: a marker timer due after its next tick arrives alone.
    model->Heartbeat().Stop();
    const int beats = model->Beats;
    bool marker = false;
    UiTimer after(timers, ui, [&] { marker = true; });
    after.Start(2s, false);
    clock.Advance(2s);
    ASSERT_TRUE(ProcessEventsUntil([&] { return marker; }));
    Drain(ui);
    EXPECT_EQ(model->Beats, beats);
    EXPECT_FALSE(after.IsActive());
}

TEST(Dispatcher, WorkPostedFromAnyThreadRunsOnTheUiThreadInOrderAndIsDroppedOnceItGoes) {
    std::vector<int> order;
    std::vector<QThread*> threads;
    bool dropped = false;
    {
        Dispatcher ui;
        EXPECT_TRUE(ui.IsUiThread());
        std::thread([&] {
            EXPECT_FALSE(ui.IsUiThread());
            for (int i = 0; i < 3; ++i) {
                ui.Post([&, i] {
                    order.push_back(i);
                    threads.push_back(QThread::currentThread());
                });
            }
        }).join();
        ASSERT_TRUE(ProcessEventsUntil([&] { return order.size() == 3; }));
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        for (QThread* thread : threads) {
            EXPECT_EQ(thread, QThread::currentThread());
        }

        // Still waiting when the dispatcher goes: destroyed, never run.
        struct Mark {
            bool* Dropped;
            ~Mark() { *Dropped = true; }
        };
        std::shared_ptr<Mark> mark(new Mark{&dropped});
        ui.Post([mark, &order] { order.push_back(99); });
        mark.reset();
        EXPECT_FALSE(dropped);
    }
    EXPECT_TRUE(dropped);
    QCoreApplication::processEvents();
    EXPECT_EQ(order.size(), 3u);
}

}  // namespace
}  // namespace QuendaLauncher

namespace QuendaLauncher {
namespace {

TEST(ViewModelCommand, ACommandHandsOnTheParameterTheViewPasses) {
    QVariant seen;
    int runs = 0;
    Command select("select", [&](const QVariant& row) { seen = row, ++runs; }, {}, {});
    QMetaObject::invokeMethod(&select, "execute", Q_ARG(QVariant, QVariant(QStringLiteral("account-7"))));
    EXPECT_EQ(seen.toString(), "account-7");
    select.execute();
    EXPECT_FALSE(seen.isValid());
    EXPECT_EQ(runs, 2);

    QString tab;
    AsyncCommand open("open",
                      [&](const QVariant& parameter) -> Task<> {
                          tab = parameter.toString();
                          co_return;
                      },
                      {}, {});
    open.execute(QStringLiteral("game"));
    EXPECT_EQ(tab, "game");
    EXPECT_FALSE(open.IsRunning());
}

}  // namespace
}  // namespace QuendaLauncher
