#pragma once
// Error reports: one redacted JSON report per failure to the service's report endpoint, sent in
// the background. The same failure goes out at most once per 10 minutes and at most 30 reports
// per rolling hour; both limits are kept in the data folder so a restart does not reset them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/ServerProfile.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportRedaction.h"

namespace QuendaLauncher {

class IClock;
class ThreadPool;
class LogWriter;

// Completes with true once the report reached the endpoint and it answered with a success
// status; false at once when nothing is sent (reports off, an ignored failure, a limit) and
// when the send fails.
using ErrorReportDelivery = std::shared_future<bool>;

using ErrorReportContext = std::map<std::string, std::string>;

class IErrorReportingService {
public:
    virtual ~IErrorReportingService() = default;

    // Reports the exception that ended an operation, never waiting for the network and never
    // failing. stage says where it happened ("game-update", "unhandled" …); failure is the
    // operation's classified failure when it has one.
    virtual ErrorReportDelivery Report(std::exception_ptr exception, std::string_view stage,
                                       const std::optional<LauncherFailure>& failure = std::nullopt,
                                       const ErrorReportContext& context = {}) = 0;

    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
};

// Delivers one report body to the report endpoint.
class IErrorReportTransport {
public:
    virtual ~IErrorReportTransport() = default;
    // POSTs body as "application/json; charset=utf-8" to url and returns the response's HTTP
    // status. Fails when no response arrives (within the transport's 10-second time-out).
    virtual int Post(const std::string& url, const std::string& body) = 0;
};

class ErrorReportingService final : public IErrorReportingService {
public:
    static constexpr auto DeduplicationWindow = std::chrono::minutes(10);
    static constexpr auto RollingWindow = std::chrono::hours(1);
    static constexpr std::size_t ReportsPerRollingWindow = 30;
    static constexpr std::size_t LogLinesAttached = 150;
    static constexpr std::size_t StackLinesAttached = 80;
    static constexpr std::string_view LimitsFileName = "error-report-limits.json";

    struct Options {
        // The report endpoint: empty in a build that reports nowhere.
        std::string Endpoint;
        std::string LauncherVersion;
        // Where the limits survive a restart (<data folder>/.cache/error-report-limits.json);
        // empty keeps them in memory only.
        std::filesystem::path LimitsFile;
        // The installation's reporting id.
        std::function<std::string()> ReportingId;
        // The player's folders as they are when a report is built; by default the active
        // profile's game folder, the launcher's, the temporary, data and home folders.
        std::function<RedactedFolders()> Folders;
        // The active profile, read when a report is built; required when Folders is empty.
        std::function<ServerProfile()> ActiveProfile;
        // Runs the work of an accepted report in the background (writing the limits file, then
        // the send); on the service's pool when empty.
        std::function<void(std::function<void()>)> RunInBackground;
        // The process's log when null.
        LogWriter* Log = nullptr;
    };

    // The limits run on clock; sends go to pool (the composition root's), which outlives the
    // service.
    ErrorReportingService(std::shared_ptr<IErrorReportTransport> transport, IClock& clock, ThreadPool& pool,
                          Options options);
    // Waits for the sends under way.
    ~ErrorReportingService() override;
    ErrorReportingService(const ErrorReportingService&) = delete;
    ErrorReportingService& operator=(const ErrorReportingService&) = delete;

    ErrorReportDelivery Report(std::exception_ptr exception, std::string_view stage,
                               const std::optional<LauncherFailure>& failure = std::nullopt,
                               const ErrorReportContext& context = {}) override;

    bool Enabled() const override;
    void SetEnabled(bool enabled) override;

    // The "Windows …"-like description of the running system that reports carry.
    static std::string OperatingSystemDescription();

private:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Pending;

    bool Admit(const std::string& key, TimePoint now);
    void LoadLimits();
    void SaveLimits();
    bool Send(const Pending& report);
    std::string BuildBody(const Pending& report) const;

    std::shared_ptr<IErrorReportTransport> transport_;
    Options options_;
    IClock& clock_;
    LogWriter& log_;
    std::atomic<bool> enabled_{true};

    // Guards the limits: last accepted time per failure (by the SHA-256 of its key) and the
    // accepted times of the rolling hour.
    std::mutex limitsMutex_;
    std::map<std::string, TimePoint> lastAccepted_;
    std::deque<TimePoint> acceptedTimes_;
    std::uint64_t limitsGeneration_ = 0;

    std::mutex saveMutex_;
    std::uint64_t savedGeneration_ = 0;

    std::mutex sendsMutex_;
    std::condition_variable sendsDone_;
    std::size_t sendsUnderWay_ = 0;
};

}  // namespace QuendaLauncher
