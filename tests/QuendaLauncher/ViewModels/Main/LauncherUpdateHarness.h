#pragma once
// The main view model with the launcher's own update in the picture: a launcher update service
// and a served game version that answer as the test says, the error reports recorded, the marks
// of once-per-interval notices in a temporary folder on the test clock, and the launcher notify
// endpoint answered in memory with the requests it got. The view model then starts its start-up
// check and its long poll as it does in the launcher.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MainViewModelHarness.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/LauncherUpdate/ILauncherUpdateService.h"
#include "QuendaLauncher/Services/LauncherUpdate/LauncherVersionText.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Services/Update/IGameVersionService.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher::Testing {

// The running launcher is 1.0.25+b7; the served build, its block, the download and the hand-over
// answer as the fields say. Read from the pool, set by the test between steps.
class FakeLauncherUpdates final : public ILauncherUpdateService {
public:
    const std::string& CurrentVersion() const override { return current_; }
    const std::optional<std::string>& CurrentBuildId() const override { return currentBuild_; }
    std::optional<std::string> ServerBuildId() const override {
        std::lock_guard lock(mutex);
        return ServedBuild;
    }
    std::optional<std::string> GetServerVersion(std::stop_token) override {
        std::lock_guard lock(mutex);
        ++VersionRequests;
        if (ThrowOnVersion) {
            throw IoError("the site did not answer");
        }
        return Served;
    }
    bool IsUpdateAvailable(std::string_view served) override {
        return !IsBlockedByWindows(served) && LauncherVersionText::IsNewerVersion(served, current_);
    }
    bool IsBlockedByWindows(std::string_view) override {
        std::lock_guard lock(mutex);
        return Blocked;
    }
    const std::optional<std::string>& LastError() const override { return lastError_; }
    bool DownloadUpdate(IProgress<DownloadProgress>* progress, std::stop_token) override {
        std::lock_guard lock(mutex);
        ++Downloads;
        if (progress != nullptr) {
            progress->Report({"tarnesk.exe", 512, 2048, 0});
        }
        lastError_ = DownloadSucceeds ? std::nullopt : std::optional<std::string>(DownloadError);
        return DownloadSucceeds;
    }
    bool ApplyUpdateAndRestart() override {
        std::lock_guard lock(mutex);
        ++Applies;
        lastError_ = ApplySucceeds ? std::nullopt : std::optional<std::string>(ApplyError);
        return ApplySucceeds;
    }
    void CleanupOldVersion() override {}

    mutable std::mutex mutex;
    std::optional<std::string> Served;
    std::optional<std::string> ServedBuild;
    bool Blocked = false;
    bool ThrowOnVersion = false;
    bool DownloadSucceeds = true;
    std::string DownloadError = "Failed to download chunks";
    bool ApplySucceeds = true;
    std::string ApplyError;
    int VersionRequests = 0;
    int Downloads = 0;
    int Applies = 0;

private:
    std::string current_ = "1.0.25";
    std::optional<std::string> currentBuild_ = "b7";
    std::optional<std::string> lastError_;
};

class FakeGameVersions final : public IGameVersionService {
public:
    std::int32_t GetServerVersion(std::stop_token) override { return Served.load(); }
    std::atomic<std::int32_t> Served{0};
};

// Records each report's stage and message; every report is accepted.
class RecordingErrorReports final : public IErrorReportingService {
public:
    ErrorReportDelivery Report(std::exception_ptr exception, std::string_view stage,
                               const std::optional<LauncherFailure>&, const ErrorReportContext&) override {
        std::string message;
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& error) {
            message = error.what();
        }
        std::lock_guard lock(mutex_);
        reports_.push_back({std::string(stage), message});
        std::promise<bool> accepted;
        accepted.set_value(true);
        return accepted.get_future().share();
    }
    bool Enabled() const override { return true; }
    void SetEnabled(bool) override {}

    struct Entry {
        std::string Stage;
        std::string Message;
    };
    std::vector<Entry> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    int Count(std::string_view stage) const {
        int count = 0;
        for (const auto& report : Reports()) {
            count += report.Stage == stage;
        }
        return count;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> reports_;
};

// Answers every request with Answer (or Status when it is not 200) and records its URL.
class RecordingNotifyHandler final : public IHttpHandler {
public:
    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(request.Url);
        auto response = std::make_unique<HttpResponse>();
        response->Status = Status;
        response->RequestUrl = request.Url;
        response->Body = std::make_unique<Body>(Answer);
        return response;
    }
    std::vector<std::string> Urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    std::string Answer;
    int Status = 200;

private:
    class Body final : public IHttpBodyStream {
    public:
        explicit Body(std::string text) : text_(std::move(text)) {}
        std::size_t Read(std::span<char> buffer, std::stop_token) override {
            const std::size_t count = std::min(buffer.size(), text_.size() - offset_);
            std::copy_n(text_.data() + offset_, count, buffer.data());
            offset_ += count;
            return count;
        }

    private:
        std::string text_;
        std::size_t offset_ = 0;
    };
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

class LauncherUpdateHarness : public MainViewModelHarness {
protected:
    // The view model goes before the fakes it was built over.
    ~LauncherUpdateHarness() override { model.reset(); }

    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.LauncherUpdates = launcher;
        services.GameVersions = games;
        services.ErrorReporting = reports;
        services.NotifyHandler = notify;
        services.Marks = marks;
        services.StartedWithPlay = [this] { return startedWithPlay; };
        services.RequestShutdown = [this] { ++shutdowns; };
        return services;
    }

    // Makes the view model and lets its start-up check run to its end.
    MainViewModel& Started() {
        MainViewModel& vm = Model();
        EXPECT_TRUE(ProcessEventsUntil([&] { return vm.State() != LauncherState::Checking; }));
        Drain();
        return vm;
    }

    // Runs a flow of the view model on the UI thread to its end.
    template <class T>
    void Run(Task<T> flow) {
        bool done = false;
        std::move(flow).Start([&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
    }

    // Moves the test clock and lets what that woke up reach the UI thread.
    void Advance(std::chrono::steady_clock::duration by) {
        clock.Advance(by);
        Drain();
    }

    std::int64_t NowSeconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.UtcNow().time_since_epoch()).count();
    }

    TempDirectory temp;
    std::shared_ptr<FakeLauncherUpdates> launcher = std::make_shared<FakeLauncherUpdates>();
    std::shared_ptr<FakeGameVersions> games = std::make_shared<FakeGameVersions>();
    std::shared_ptr<RecordingErrorReports> reports = std::make_shared<RecordingErrorReports>();
    std::shared_ptr<RecordingNotifyHandler> notify = std::make_shared<RecordingNotifyHandler>();
    std::shared_ptr<OncePerInterval> marks =
        std::make_shared<OncePerInterval>(temp.Path() / OncePerInterval::FileName, clock);
    bool startedWithPlay = false;
    int shutdowns = 0;
};

}  // namespace QuendaLauncher::Testing
