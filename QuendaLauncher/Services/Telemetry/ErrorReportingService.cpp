/*
 * Turns a failure into a JSON report and posts it in the background, under limits that survive a
 * restart. Report works on the caller's thread: it drops ignored failures, copies what the report
 * needs and asks Admit for a slot. The background work then runs SaveLimits and Send, which has
 * BuildBody redact and assemble the text. limitsMutex_ guards the limits in memory, saveMutex_
 * orders the writes of their file, and sendsMutex_ guards the count of unfinished sends that the
 * destructor waits on. The constructor loads the limits last, once the log and options are in
 * place.
 */
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/ErrorReportLimits.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/LauncherInstallId.h"
#include "QuendaLauncher/Utils/LauncherUserDataPaths.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <source_location>

namespace QuendaLauncher {

// The names under which the HTTP layer tags the data of its failures, in the order reports take them.
constexpr std::string_view HttpErrorTags[] = {"http_operation", "http_resource", "http_source",
                                              "http_status",    "http_attempt",  "http_path_sha256",
                                              "http_protocol"};

// A report accepted for sending, with everything taken on the caller's thread.
struct ErrorReportingService::Pending {
    // Shared ownership keeps the exception object alive until the background send has described
    // it.
    std::exception_ptr Exception;
    std::string Stage;
    std::optional<LauncherFailure> Failure;
    // The caller's entries come first, then the HTTP tags found along the cause chain under names
    // not yet taken.
    std::vector<std::pair<std::string, std::string>> Context;
    std::vector<std::string> LogTail;
    std::int32_t Session = 0;
};

namespace {

constexpr std::uintmax_t MaxLimitsFileBytes = 1 << 20;

// The lengths below count UTF-16 units and are applied by the redactor after its replacements, so
// a placeholder counts with its own length, not that of the text it hides.
constexpr std::size_t MessageLength = 1024;
constexpr std::size_t ItemLength = 512;
constexpr std::size_t DetailLength = 1024;
constexpr std::size_t ChainLineLength = 2048;
constexpr std::size_t StackLineLength = 512;
constexpr std::size_t LogLineLength = 1000;
constexpr std::size_t ContextValueLength = 512;

// A player's cancellation and an aborted socket are not failures; a time-out above them is.
bool IsIgnored(const std::exception* exception) {
    // A thrown object that is no std::exception has nothing to inspect, so it counts as a real
    // failure and is reported under the type name "Exception" with an empty message.
    if (exception == nullptr) {
        return false;
    }
    bool ignored = false;
    WalkCauseChain(*exception, [&ignored](const std::exception& member) {
        // Returning false ends the walk with ignored still false. A cancellation further along the
        // chain is then just how the time-out took effect and must not hide it.
        if (LauncherFailures::IsTimeout(member)) {
            return false;
        }
        const auto* socket = dynamic_cast<const SocketError*>(&member);
        // The HTTP stack keeps the socket's code on the request failure itself.
        const auto* request = dynamic_cast<const HttpRequestError*>(&member);
        if (dynamic_cast<const CancelledError*>(&member) != nullptr ||
            (socket != nullptr && socket->SocketErrorCode() == SocketErrorCodes::OperationAborted) ||
            (request != nullptr && request->SocketError() == SocketErrorCodes::OperationAborted)) {
            ignored = true;
            return false;
        }
        return true;
    });
    return ignored;
}

bool IsAbsoluteUri(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos || separator == 0 || separator + 3 >= url.size() ||
        url[separator + 3] == '/') {
        return false;
    }
    const auto isSchemeChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.';
    };
    // The cast to unsigned matters where char is signed: bytes of 0x80 and above would otherwise
    // be negative and pass for control characters.
    return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(separator), isSchemeChar) &&
           std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

std::string MessageOf(const std::exception* exception) {
    return exception != nullptr ? exception->what() : "";
}

std::string TypeNameOf(const std::exception* exception) {
    return exception != nullptr ? FailureTypeName(*exception) : std::string("Exception");
}

RedactedFolders CurrentFolders(const ServerProfile& activeProfile) {
    RedactedFolders folders;
    folders.Launcher = LauncherUserDataPaths::LauncherDirectory();
    // The game folder is resolved against the launcher's folder, so Launcher has to be filled in
    // first.
    folders.Game = activeProfile.GetProfileRoot(folders.Launcher);
    folders.Temp = Platform::TempDirectory();
    folders.LocalAppData = Platform::LocalApplicationData();
    folders.Profile = Platform::HomeDirectory();
    return folders;
}

// The default argument is evaluated at the call, so the log line carries the place that called
// Debug and not this helper.
void Debug(LogWriter& log, std::string_view message,
           const std::source_location& caller = std::source_location::current()) {
    log.Log(LogLevel::Debug, message, caller);
}

// An already completed delivery, for reports that end without a send: a caller waiting on it
// returns at once.
ErrorReportDelivery Delivered(bool sent) {
    std::promise<bool> promise;
    promise.set_value(sent);
    return promise.get_future().share();
}

}  // namespace

std::string ErrorReportingService::OperatingSystemDescription() {
    // Gives the system name and release with a space between, such as "Linux 6.1.0", or "Unknown"
    // when uname fails.
    utsname name{};
    if (::uname(&name) != 0) {
        return "Unknown";
    }
    return std::string(name.sysname) + " " + name.release;
}

// log_ is bound by reading options_.Log, so options_ must be initialised before it; that order
// comes from the member declarations in the class, not from this list. Empty callbacks get their
// defaults here, which is why later code calls them without a check.
ErrorReportingService::ErrorReportingService(std::shared_ptr<IErrorReportTransport> transport, IClock& clock,
                                             ThreadPool& pool, Options options)
    : transport_(std::move(transport)),
      options_(std::move(options)),
      clock_(clock),
      log_(options_.Log != nullptr ? *options_.Log : Logger::Instance()) {
    if (!options_.ReportingId) {
        options_.ReportingId = [] { return LauncherInstallId::GetReportingId({}); };
    }
    if (!options_.Folders) {
        if (!options_.ActiveProfile) {
            throw ArgumentError("Error reports need the active profile or the player's folders.",
                                "options.ActiveProfile");
        }
        // Copies the callback and calls it anew for each report, so a change of the active profile
        // is seen by the next report built.
        options_.Folders = [activeProfile = options_.ActiveProfile] {
            return CurrentFolders(activeProfile());
        };
    }
    if (!options_.RunInBackground) {
        options_.RunInBackground = [&pool](std::function<void()> work) { pool.Submit(std::move(work)); };
    }
    LoadLimits();
}

ErrorReportingService::~ErrorReportingService() {
    // Accepted work holds a bare this pointer, so the members must outlive it. RunInBackground
    // therefore has to run all work it takes: work dropped without an exception would leave this
    // wait without an end.
    std::unique_lock lock(sendsMutex_);
    sendsDone_.wait(lock, [this] { return sendsUnderWay_ == 0; });
}

bool ErrorReportingService::Enabled() const {
    return enabled_.load();
}

void ErrorReportingService::SetEnabled(bool enabled) {
    // Affects later calls of Report only; a report already accepted is still sent.
    enabled_.store(enabled);
}

ErrorReportDelivery ErrorReportingService::Report(std::exception_ptr exception, std::string_view stage,
                                                  const std::optional<LauncherFailure>& failure,
                                                  const ErrorReportContext& context) {
    try {
        const std::exception* reported = ExceptionObject(exception);
        if (!enabled_.load() || !exception || IsIgnored(reported)) {
            return Delivered(false);
        }

        auto pending = std::make_shared<Pending>();
        pending->Context.assign(context.begin(), context.end());
        if (reported != nullptr) {
            WalkCauseChain(*reported, [&pending](const std::exception& member) {
                if (const auto* launcher = dynamic_cast<const LauncherError*>(&member)) {
                    // An entry already present wins, so the caller's context goes before the HTTP
                    // data, and the first chain member visited with a tag goes before later ones.
                    for (const std::string_view tag : HttpErrorTags) {
                        const auto value = launcher->Data().find(std::string(tag));
                        const bool present =
                            std::any_of(pending->Context.begin(), pending->Context.end(),
                                        [tag](const auto& entry) { return entry.first == tag; });
                        if (value != launcher->Data().end() && !present) {
                            pending->Context.emplace_back(tag, value->second);
                        }
                    }
                }
                return true;
            });
        }

        // The classified failure's own exception, when it has one, identifies the problem better
        // than the exception that finally reached the caller. BuildBody makes the same choice.
        const std::exception_ptr& root = failure && failure->Exception ? failure->Exception : exception;
        const std::exception* rootObject = ExceptionObject(root);
        // Two reports are the same failure when all five parts match. Without a classified
        // failure, stage "game-update", type T and message m give "game-update|||T|m". The text is
        // not redacted, but only its hash is stored.
        const std::string key = std::string(stage) + "|" + (failure ? failure->Kind : "") + "|" +
                                (failure ? failure->Item.value_or("") : "") + "|" + TypeNameOf(rootObject) +
                                "|" + MessageOf(rootObject);
        // The limits hold in memory from here on; their file is written in the background, never
        // on the caller's thread (the UI thread among them).
        if (!Admit(key, clock_.UtcNow())) {
            return Delivered(false);
        }

        // The move must stay below the key: root may refer to this very parameter and would be
        // null afterwards.
        pending->Exception = std::move(exception);
        pending->Stage = std::string(stage);
        pending->Failure = failure;
        // Copied now, so lines logged before the background work starts do not displace those that
        // led up to the failure. A refused report has returned already and is spared the copy.
        pending->LogTail = log_.GetRecentLines(LogLinesAttached);
        pending->Session = log_.SessionNumber();

        auto promise = std::make_shared<std::promise<bool>>();
        ErrorReportDelivery delivery = promise->get_future().share();
        {
            std::lock_guard lock(sendsMutex_);
            // Counted before the work is handed over, so the destructor also waits for work that
            // has not started yet.
            ++sendsUnderWay_;
        }
        const auto finish = [this, promise](bool sent) {
            promise->set_value(sent);
            // The lock is held through the notification: the destructor cannot see the count at
            // zero and destroy the condition variable while it is still being used here.
            std::lock_guard lock(sendsMutex_);
            --sendsUnderWay_;
            sendsDone_.notify_all();
        };
        try {
            options_.RunInBackground([this, pending, finish] {
                bool sent = false;
                try {
                    // The limits are written before the network is tried, so a process that ends
                    // during the send still finds this report counted at its next start.
                    SaveLimits();
                    sent = Send(*pending);
                } catch (...) {
                    // Send logs its own failures; nothing may escape a background send.
                }
                finish(sent);
            });
        } catch (...) {
            // The work was not taken, so the count is given back here and the delivery completes
            // with false; otherwise the destructor would wait for it.
            finish(false);
        }
        return delivery;
    } catch (...) {
        // A report must never become the caller's failure.
        return Delivered(false);
    }
}

// Checks both limits and takes the slot under one lock, so two threads with the same failure
// cannot both pass. The slot is kept even if the send fails later.
bool ErrorReportingService::Admit(const std::string& key, TimePoint now) {
    const std::string hash = Sha256Hex(key);
    std::lock_guard lock(limitsMutex_);
    // A time later than now was stamped by a clock that has since moved back; it holds nothing back.
    // Times are compared with "now - window": one read back from centuries ago is too far off for
    // the clock's type to subtract from now.
    const TimePoint windowStart = now - DeduplicationWindow;
    const auto found = lastAccepted_.find(hash);
    // A failure accepted at 12:00:00 is refused at 12:09:59 and accepted again at 12:10:00. A
    // refusal leaves the stored time alone, so repeats do not prolong the window.
    if (found != lastAccepted_.end() && found->second <= now && found->second > windowStart) {
        return false;
    }
    // Expired times go before the count is taken. A time exactly one hour old still counts; with
    // 30 left the report is refused.
    std::erase_if(acceptedTimes_, [now](TimePoint time) { return time < now - RollingWindow || time > now; });
    if (acceptedTimes_.size() >= ReportsPerRollingWindow) {
        return false;
    }
    lastAccepted_[hash] = now;
    acceptedTimes_.push_back(now);
    // Failures whose window has passed hold nothing back any more.
    std::erase_if(lastAccepted_, [now, windowStart](const auto& entry) {
        return entry.second > now || entry.second <= windowStart;
    });
    // Tells SaveLimits that memory is newer than the file. Refusals return earlier and leave the
    // number unchanged.
    ++limitsGeneration_;
    return true;
}

void ErrorReportingService::LoadLimits() {
    if (options_.LimitsFile.empty()) {
        return;
    }
    try {
        if (!std::filesystem::exists(options_.LimitsFile)) {
            return;
        }
        const auto document = P2PJsonContext::Deserialize<ErrorReportLimits>(
            Platform::ReadFile(options_.LimitsFile, MaxLimitsFileBytes));
        if (!document) {
            throw InvalidDataError("The limits file does not hold the expected members.");
        }
        // Filled aside and moved in at the end, so a file that fails halfway leaves the limits
        // empty instead of half loaded. Entries past their window are left for Admit to remove.
        std::map<std::string, TimePoint> lastAccepted;
        std::deque<TimePoint> accepted;
        for (const auto& [hash, time] : document->lastAccepted.entries) {
            lastAccepted[hash] = time.ToUtcTimePoint();
        }
        for (const DateTime& time : document->accepted) {
            accepted.push_back(time.ToUtcTimePoint());
        }
        // Sorting puts the oldest times in front, where the loop drops the surplus: of 35 times
        // read, the 5 oldest go.
        std::sort(accepted.begin(), accepted.end());
        while (accepted.size() > ReportsPerRollingWindow) {
            accepted.pop_front();
        }
        std::lock_guard lock(limitsMutex_);
        lastAccepted_ = std::move(lastAccepted);
        acceptedTimes_ = std::move(accepted);
    } catch (const std::exception& failure) {
        Debug(log_, std::string("Error report limits not read: ") + failure.what());
    }
}

void ErrorReportingService::SaveLimits() {
    if (options_.LimitsFile.empty()) {
        return;
    }
    ErrorReportLimits document;
    std::uint64_t generation = 0;
    {
        // The copy and its generation are taken under one lock so they belong together. The lock
        // is released before the disk is touched, so Admit on a caller's thread does not wait for
        // a write.
        std::lock_guard lock(limitsMutex_);
        generation = limitsGeneration_;
        for (const auto& [hash, time] : lastAccepted_) {
            document.lastAccepted.entries.emplace_back(hash, DateTime::FromUtc(time));
        }
        for (const TimePoint time : acceptedTimes_) {
            document.accepted.push_back(DateTime::FromUtc(time));
        }
    }
    std::lock_guard lock(saveMutex_);
    // A save that a newer one overtook has nothing to add.
    if (generation <= savedGeneration_) {
        return;
    }
    try {
        Platform::CreateDirectories(options_.LimitsFile.parent_path(), Platform::FileAccess::Private);
        WriteFileAtomically(options_.LimitsFile, P2PJsonContext::Serialize(document),
                            Platform::FileAccess::Private);
        // Set only after the write succeeded, so after a failure the next accepted report writes
        // the whole state again.
        savedGeneration_ = generation;
    } catch (const std::exception& failure) {
        Debug(log_, std::string("Error report limits not saved: ") + failure.what());
    }
}

bool ErrorReportingService::Send(const Pending& report) {
    if (!IsAbsoluteUri(options_.Endpoint)) {
        Debug(log_, "Error report skipped: invalid URL");
        return false;
    }
    // Building the body is inside the try as well, so a failure there is logged and gives false
    // just as a failed post does.
    try {
        const int status = transport_->Post(options_.Endpoint, BuildBody(report));
        Debug(log_, "Error report sent: " + HttpStatusName(status));
        // Any status outside 200 to 299 counts as not delivered: 204 gives true, 302 and 404 give
        // false. There is no second attempt.
        return status >= 200 && status < 300;
    } catch (const std::exception& failure) {
        Debug(log_, std::string("Error report failed without notification: ") + failure.what());
        return false;
    }
}

std::string ErrorReportingService::BuildBody(const Pending& report) const {
    const ErrorReportRedactor redactor(options_.Folders());
    const LauncherFailure* failure = report.Failure ? &*report.Failure : nullptr;
    const std::exception* reported = ExceptionObject(report.Exception);
    const bool hasRootFailure = failure != nullptr && failure->Exception;
    const std::exception* root = hasRootFailure ? ExceptionObject(failure->Exception) : reported;

    std::string message = MessageOf(root);
    // A root exception without a usable text would leave the report's message blank, so the outer
    // exception's message stands in.
    if (IsBlank(message)) {
        message = MessageOf(reported);
    }

    nlohmann::ordered_json chain = nlohmann::ordered_json::array();
    for (const std::string& line : LauncherFailures::DescribeChain(reported)) {
        chain.push_back(redactor.Redact(line, ChainLineLength));
    }
    // The root's chain is added only when it is a different exception object; otherwise the same
    // lines would appear twice. The "root: " prefix tells the two chains apart.
    if (hasRootFailure && failure->Exception != report.Exception) {
        for (const std::string& line : LauncherFailures::DescribeChain(root)) {
            chain.push_back(redactor.Redact("root: " + line, ChainLineLength));
        }
    }
    nlohmann::ordered_json stack = nlohmann::ordered_json::array();
    for (const std::string& line : LauncherFailures::StackLines(root, StackLinesAttached)) {
        stack.push_back(redactor.Redact(line, StackLineLength));
    }
    nlohmann::ordered_json logTail = nlohmann::ordered_json::array();
    for (const std::string& line : report.LogTail) {
        logTail.push_back(redactor.Redact(line, LogLineLength));
    }
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    for (const auto& [name, value] : report.Context) {
        context[name] = redactor.Redact(value, ContextValueLength);
    }

    nlohmann::ordered_json body;
    body["version"] = options_.LauncherVersion;
    body["os"] = OperatingSystemDescription();
    body["errorType"] = TypeNameOf(root);
    body["message"] = redactor.Redact(message, MessageLength);
    body["stage"] = report.Stage;
    // Whole seconds since the epoch at the moment the body is built, which can be later than the
    // failure itself.
    body["timestamp"] =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.UtcNow().time_since_epoch()).count();
    body["deviceId"] = options_.ReportingId();
    body["kind"] = failure != nullptr ? failure->Kind : LauncherFailures::ClassifyKind(reported);
    body["item"] = failure != nullptr && failure->Item ? redactor.Redact(*failure->Item, ItemLength) : "";
    // The detail has three forms: an empty string without a classified failure, null when the
    // failure has no detail, and the redacted text otherwise.
    if (failure == nullptr) {
        body["detail"] = "";
    } else if (failure->Detail) {
        body["detail"] = redactor.Redact(*failure->Detail, DetailLength);
    } else {
        body["detail"] = nullptr;
    }
    body["chain"] = std::move(chain);
    body["stack"] = std::move(stack);
    body["logTail"] = std::move(logTail);
    body["session"] = report.Session;
    body["context"] = std::move(context);
    // Log lines and exception texts may hold bytes that are not valid UTF-8. The replace handler
    // substitutes U+FFFD for them; the default handler would throw and lose the whole report.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace QuendaLauncher
