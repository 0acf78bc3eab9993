/*
 * Checks which events an analytics attempt passes to its service and how failures map to reasons.
 * A recording service stores each Track call; the table test builds an attempt per case, runs a
 * list of steps on it, lets it go out of scope and compares the whole record. The rule behind the
 * expectations is one start event on construction, at most one download event, and one final event
 * after which later steps add nothing. Another test races the download against the result on two
 * threads, and the last feeds exceptions to the static classifier.
 */
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsAttempt.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessStart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuendaLauncher {
namespace {

using Type = LauncherAnalyticsEventType;
using Operation = LauncherAnalyticsOperation;
using Reason = LauncherAnalyticsFailureReason;

// One recorded Track call. The defaulted comparison lets whole call lists be compared at once, and
// PrintTo makes a mismatch readable: an absent id prints as none, an absent operation or reason as
// -1.
struct Tracked {
    Type Event;
    std::optional<Guid> LaunchId;
    std::optional<Operation> Op;
    std::optional<Reason> Why;
    friend bool operator==(const Tracked&, const Tracked&) = default;
    friend void PrintTo(const Tracked& tracked, std::ostream* out) {
        *out << "{" << static_cast<int>(tracked.Event) << ", launch "
             << (tracked.LaunchId ? tracked.LaunchId->ToString() : "none") << ", op "
             << (tracked.Op ? static_cast<int>(*tracked.Op) : -1) << ", reason "
             << (tracked.Why ? static_cast<int>(*tracked.Why) : -1) << "}";
    }
};

// Records every Track call, from any thread.
class RecordingAnalytics final : public ILauncherAnalyticsService {
public:
    void Start() override {}
    // Takes the lock because the race test calls it from two threads; the order in tracked_ is the
    // order in which the calls got the lock.
    void Track(Type type, std::optional<Guid> launchId, std::optional<Operation> operation,
               std::optional<Reason> reason) override {
        std::lock_guard lock(mutex_);
        tracked_.push_back({type, launchId, operation, reason});
    }
    void Dispose() override {}

    // Returns a copy made under the lock, so the caller can walk it without holding anything.
    std::vector<Tracked> Calls() const {
        std::lock_guard lock(mutex_);
        return tracked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Tracked> tracked_;
};

using Step = std::function<void(LauncherAnalyticsAttempt&)>;
// The steps wrap the attempt's calls so that a case can list them as data. The flag of Succeeded
// picks the final event: for an install, true gives ExistingGameVerified and false
// GameInstallReady, while a launch gives ClientProcessStarted for both.
const Step Succeed = [](LauncherAnalyticsAttempt& a) { a.Succeeded(false); };
const Step Verified = [](LauncherAnalyticsAttempt& a) { a.Succeeded(true); };
const Step Cancel = [](LauncherAnalyticsAttempt& a) { a.Cancelled(); };
const Step FailDisk = [](LauncherAnalyticsAttempt& a) { a.Failed(Reason::DiskSpace); };
const Step Download = [](LauncherAnalyticsAttempt& a) { a.DownloadStarted(); };
const Step End = [](LauncherAnalyticsAttempt& a) { a.Dispose(); };

TEST(LauncherAnalyticsAttempt, EachAttemptTracksItsStartAndExactlyOneFinalEvent) {
    const Guid launch = Guid::New();
    // Expected events of a launch carry the launch id and no operation; those of an install, built
    // by the next helper, carry the operation and no launch id.
    const auto L = [&](Type type, std::optional<Reason> reason = std::nullopt) {
        return Tracked{type, launch, std::nullopt, reason};
    };
    const auto I = [](Type type, Operation op, std::optional<Reason> reason = std::nullopt) {
        return Tracked{type, std::nullopt, op, reason};
    };
    // A trace of "install with one download": construction tracks the start, the first Download
    // tracks GameDownloadStarted, the second adds nothing, Succeed tracks GameInstallReady, and
    // the Download and End after it are ignored, so five steps leave three events. A cancelled
    // launch is expected as GameInstallCancelled too, but with the launch id instead of an
    // operation. An attempt that ends with no result counts as failed with reason Unknown.
    const struct {
        const char* Name;
        std::optional<Operation> Install;  // none: a launch attempt
        std::vector<Step> Steps;
        std::vector<Tracked> Expected;
    } cases[] = {
        {"launch succeeds",
         {},
         {Succeed, End},
         {L(Type::ClientLaunchRequested), L(Type::ClientProcessStarted)}},
        {"launch verified still started",
         {},
         {Verified},
         {L(Type::ClientLaunchRequested), L(Type::ClientProcessStarted)}},
        {"launch fails then ends",
         {},
         {FailDisk, End},
         {L(Type::ClientLaunchRequested), L(Type::ClientLaunchFailed, Reason::DiskSpace)}},
        {"launch ends without a report",
         {},
         {End, End},
         {L(Type::ClientLaunchRequested), L(Type::ClientLaunchFailed, Reason::Unknown)}},
        {"launch cancelled",
         {},
         {Cancel, Succeed},
         {L(Type::ClientLaunchRequested), L(Type::GameInstallCancelled, Reason::Cancelled)}},
        {"install with one download",
         Operation::Install,
         {Download, Download, Succeed, Download, End},
         {I(Type::GameInstallStarted, Operation::Install), I(Type::GameDownloadStarted, Operation::Install),
          I(Type::GameInstallReady, Operation::Install)}},
        {"install finds the game",
         Operation::Install,
         {Verified, FailDisk},
         {I(Type::GameInstallStarted, Operation::Install),
          I(Type::ExistingGameVerified, Operation::Install)}},
        {"repair succeeds",
         Operation::Repair,
         {Succeed},
         {I(Type::GameInstallStarted, Operation::Repair), I(Type::GameInstallReady, Operation::Repair)}},
        {"update fails",
         Operation::Update,
         {Download, FailDisk, Cancel},
         {I(Type::GameInstallStarted, Operation::Update), I(Type::GameDownloadStarted, Operation::Update),
          I(Type::GameInstallFailed, Operation::Update, Reason::DiskSpace)}},
        {"install cancelled",
         Operation::Install,
         {Cancel, End},
         {I(Type::GameInstallStarted, Operation::Install),
          I(Type::GameInstallCancelled, Operation::Install, Reason::Cancelled)}},
        {"install ends without a report",
         Operation::Install,
         {},
         {I(Type::GameInstallStarted, Operation::Install),
          I(Type::GameInstallFailed, Operation::Install, Reason::Unknown)}},
        {"nothing after the final event",
         Operation::Install,
         {End, Download, Succeed},
         {I(Type::GameInstallStarted, Operation::Install),
          I(Type::GameInstallFailed, Operation::Install, Reason::Unknown)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto service = std::make_shared<RecordingAnalytics>();
        {
            // The constructor overload decides the kind: an operation makes an install attempt, a
            // Guid a launch attempt.
            auto attempt = c.Install ? std::make_unique<LauncherAnalyticsAttempt>(service, *c.Install)
                                     : std::make_unique<LauncherAnalyticsAttempt>(service, launch);
            for (const Step& step : c.Steps) {
                step(*attempt);
            }
        }  // the end of use disposes it
        // Compared only after the block, since destroying the attempt can itself add the final
        // event, as in the case with no steps at all.
        EXPECT_EQ(service->Calls(), c.Expected);
    }
}

TEST(LauncherAnalyticsAttempt, WithoutAServiceItStillFinishes) {
    // A null service is allowed: the attempt still keeps its state, so a download does not finish
    // it and a result does.
    LauncherAnalyticsAttempt attempt(nullptr, Operation::Install);
    attempt.DownloadStarted();
    EXPECT_FALSE(attempt.IsFinished());
    attempt.Succeeded();
    EXPECT_TRUE(attempt.IsFinished());
}

// The workflow's thread reports the download while the flow reports the result: whichever comes
// first, there is one final event and never a download event after it.
TEST(LauncherAnalyticsAttempt, ADownloadRacingTheResultNeverFollowsIt) {
    for (int round = 0; round < 200; ++round) {
        const auto service = std::make_shared<RecordingAnalytics>();
        {
            LauncherAnalyticsAttempt attempt(service, Operation::Install);
            // Both threads wait at the barrier so that the two calls start close together; 200
            // rounds give the scheduler a chance to produce both orders.
            std::barrier start(2);
            // Declared after the attempt and the barrier, so the jthread joins in its destructor
            // before either is destroyed.
            std::jthread workflow([&] {
                start.arrive_and_wait();
                attempt.DownloadStarted();
            });
            start.arrive_and_wait();
            attempt.Succeeded();
        }
        const auto calls = service->Calls();
        // Two calls mean the result won and the download was dropped; three mean the download came
        // first and sits between start and result.
        ASSERT_GE(calls.size(), 2u);
        ASSERT_LE(calls.size(), 3u);
        EXPECT_EQ(calls.front().Event, Type::GameInstallStarted);
        EXPECT_EQ(calls.back().Event, Type::GameInstallReady) << "the final event is the last one";
        if (calls.size() == 3) {
            EXPECT_EQ(calls[1].Event, Type::GameDownloadStarted);
        }
    }
}

TEST(LauncherAnalyticsAttempt, ClassifiesFailuresIntoReasons) {
    using Platform::ProcessStartError;
    // ProcessStartError is classified by its code as well as its errno: 112 and 39 come without an
    // errno and still give DiskSpace, 126 and 193 give Runtime. An IoError with ENOSPC counts as
    // DiskSpace, while EBUSY or no errno stays Unknown. A cancellation that wraps a timeout
    // remains Cancelled, and a null exception_ptr is accepted as Unknown.
    const struct {
        const char* Name;
        std::exception_ptr Failure;
        Reason Expected;
    } cases[] = {
        {"failure status", std::make_exception_ptr(HttpError("503", 503)), Reason::Network},
        {"no connection",
         std::make_exception_ptr(HttpRequestError("refused", HttpRequestErrorKind::Connection, 10061)),
         Reason::Network},
        {"broken body", std::make_exception_ptr(HttpIoError("reset", HttpRequestErrorKind::ResponseEnded)),
         Reason::Network},
        {"access denied", std::make_exception_ptr(AccessDeniedError("denied", EACCES)), Reason::Permissions},
        {"not a program", std::make_exception_ptr(ProcessStartError("exec", 0, ENOEXEC)), Reason::Runtime},
        {"start denied", std::make_exception_ptr(ProcessStartError("denied", 5, EACCES)),
         Reason::Permissions},
        {"start disk full", std::make_exception_ptr(ProcessStartError("full", 112)), Reason::DiskSpace},
        {"start handle disk full", std::make_exception_ptr(ProcessStartError("full", 39)), Reason::DiskSpace},
        {"module missing", std::make_exception_ptr(ProcessStartError("dll", 126)), Reason::Runtime},
        {"bad exe format", std::make_exception_ptr(ProcessStartError("format", 193)), Reason::Runtime},
        {"program missing", std::make_exception_ptr(ProcessStartError("missing", 2, ENOENT)),
         Reason::Unknown},
        {"disk full", std::make_exception_ptr(IoError("write", nullptr, ENOSPC)), Reason::DiskSpace},
        {"sharing violation", std::make_exception_ptr(IoError("open", nullptr, EBUSY)), Reason::Unknown},
        {"plain I/O", std::make_exception_ptr(IoError("read")), Reason::Unknown},
        {"not found", std::make_exception_ptr(NotFoundError("gone", nullptr, ENOENT)), Reason::Unknown},
        {"cancelled", std::make_exception_ptr(CancelledError()), Reason::Cancelled},
        {"timed-out request",
         std::make_exception_ptr(CancelledError("timed out", std::make_exception_ptr(TimeoutError("late")))),
         Reason::Cancelled},
        {"invalid data", std::make_exception_ptr(InvalidDataError("bad")), Reason::Unknown},
        {"foreign", std::make_exception_ptr(std::runtime_error("other")), Reason::Unknown},
        {"none", nullptr, Reason::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LauncherAnalyticsAttempt::ClassifyFailure(c.Failure), c.Expected) << c.Name;
    }
}

}  // namespace
}  // namespace QuendaLauncher
