/*
 * Probes the launcher's network paths in order, from the game version and its manifests through
 * one small file, a ranged archive read and the launcher's own update documents to the server
 * selection files, then writes what it saw as JSON. TryRun hooks the origin's request log into a
 * ProbeReport, lets Run::Execute fill the rest, and turns a standard exception into exit code 1,
 * so a failed run still reports the checks it finished. Within Execute, the answers of earlier
 * requests build the addresses of later ones. The log hook and the code that reads the log share
 * one mutex.
 */
#include "QuendaLauncher/Modes/OriginSelfTest.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/GameClient/ClientIdentityGuard.h"
#include "QuendaLauncher/Services/GameClient/ServerSelectionService.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Origin/OriginHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"
#include "QuendaLauncher/Utils/TextEncoding.h"

namespace QuendaLauncher {

namespace fs = std::filesystem;
using Document = nlohmann::ordered_json;

namespace {

// Serves both as the length asked for in the Range header and as the size of the read buffer, so
// the two must stay equal.
constexpr std::size_t RangeBytes = 1024;
constexpr std::int64_t SmallFileBytes = 65536;

// One finished request. Path stays empty when the address does not parse, and Request holds the
// matching raw log line, or nothing when no request was logged.
struct ProbeCheck {
    std::string Operation;
    std::string Path;
    std::int64_t Bytes = 0;
    // Taken from the response only for the ranged read; the checks made through the download
    // service carry a fixed 200.
    std::int32_t Status = 0;
    std::string Request;
};

// Filled step by step while the run goes on, so after a failure it holds what was reached before
// it. Optional members left empty become null in the JSON.
struct ProbeReport {
    std::optional<std::string> LauncherVersion;
    int ExitCode = 0;
    bool Mirror = false;
    bool StartedOnMirror = false;
    // Seconds from the start of the run to the first 2xx answer logged for a mirror host; empty
    // when there was none.
    std::optional<double> FirstMirrorSeconds;
    std::optional<std::string> Error;
    std::optional<std::string> Website;
    std::optional<std::string> GameServerAddress;
    std::vector<std::pair<std::string, std::string>> ServerSelection;
    std::vector<ProbeCheck> Checks;
    std::vector<std::string> RequestLog;
};

// Writes an explicit null for a missing text, so the key is present in the result either way.
Document Nullable(const std::optional<std::string>& text) {
    return text ? Document(*text) : Document(nullptr);
}

// Outside JSON read for the run: a document that does not parse fails as invalid data.
Document Parse(const std::string& text) {
    try {
        // The library's own exception stays inside this function, so bad syntax reaches the caller
        // as the same failure type as a document of the wrong shape.
        return Document::parse(text);
    } catch (const Document::exception& failure) {
        throw InvalidDataError(std::string("Invalid JSON: ") + failure.what());
    }
}

// Callers append the result to a prefix that already ends in a slash, so "//data/a.bin" has to
// become "data/a.bin".
std::string WithoutLeadingSlashes(std::string_view path) {
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return std::string(path);
}

// Two to four dot-separated non-negative decimal numbers.
bool IsPlainVersion(std::string_view text) {
    // Counts the parts before the current one, hence the + 1 at the return: "1.4.2" ends with
    // parts at 2, which makes three and passes, while "7" makes one and is refused.
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The empty test refuses "1..2" and also "1.2.", whose last part is empty. Nine digits at
        // most keep each number within 32 bits.
        if (part.empty() || part.size() > 9 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return parts + 1 >= 2 && parts + 1 <= 4;
        }
        start = dot + 1;
    }
}

// A file's bytes as text: the encoding its byte-order mark names, else UTF-8.
std::string ReadAsText(const std::string& bytes) {
    const auto encoding = EncodingOfByteOrderMark(bytes);
    const std::string_view body =
        encoding ? std::string_view(bytes).substr(ByteOrderMark(*encoding).size()) : std::string_view(bytes);
    // Bytes that are invalid in the encoding are replaced, so a damaged file fails later on its
    // content and not here on its decoding.
    return ToUtf8(DecodeText(body, encoding.value_or(TextEncoding::Utf8), InvalidBytes::Replace));
}

// Holds references only, so the options, report, lock and services must outlive it. The helpers
// work with objects local to Execute and may be called only from there.
class Run {
public:
    // options.Origin must not be null, as it is dereferenced at once; TryRun passes it through
    // RequiredOrigin before building a Run.
    Run(const OriginSelfTestOptions& options, ProbeReport& report, std::mutex& lock, IClock& clock,
        ThreadPool& pool, TimerQueue& timers, std::chrono::steady_clock::time_point started)
        : options_(options),
          origin_(*options.Origin),
          report_(report),
          lock_(lock),
          clock_(clock),
          pool_(pool),
          timers_(timers),
          started_(started) {}

    // Runs the stages in a fixed order and stops at the first failure by raising it. Checks
    // recorded up to then stay in the report.
    void Execute(const fs::path& resultPath) {
        // The run's own analytics, with its queues beside the result: it records the launcher's
        // start and reports the origin switches of the run.
        LauncherAnalyticsServiceOptions analyticsOptions;
        analyticsOptions.Site = options_.Site;
        analyticsOptions.InnerHandler = std::make_shared<CurlHttpHandler>(options_.Http);
        LauncherAnalyticsService analytics(fs::absolute(resultPath).parent_path() / "analytics",
                                           options_.LauncherVersion, nullptr, origin_, clock_, pool_, timers_,
                                           analyticsOptions);
        analytics.Start();

        DownloadServiceOptions downloadOptions;
        downloadOptions.Http = options_.Http;
        downloadOptions.Origin = &origin_;
        DownloadService downloads(clock_, timers_, downloadOptions);
        const auto client =
            CreateOriginHttpClient(origin_, std::make_shared<CurlHttpHandler>(options_.Http), timers_);
        client->Timeout =
            std::chrono::duration_cast<std::chrono::milliseconds>(OriginSelfTest::RequestTimeout);
        // Cancels every request of the run once its time is up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(started_ + OriginSelfTest::RunLimit -
                                                                       clock_.SteadyNow());
        // The remaining time counts from the start of the run, so setting up the services uses
        // part of it. Rounding up turns 0.4 ms into 1 ms, and a limit already passed gives zero,
        // not a negative wait.
        const RequestDeadline limit(timers_, {}, std::max(left, std::chrono::milliseconds::zero()));
        // The members borrow these locals, and the pointers are valid only until Execute returns.
        downloads_ = &downloads;
        client_ = client.get();
        token_ = limit.Token();
        const std::string& site = options_.Site;

        // Trimming removes the line end a text file usually carries. Zero, a negative number or
        // anything that is not a number ends the run.
        const auto gameVersion = ParseInt32(Trim(Text("game-version", site + "/_game/version.txt")));
        if (!gameVersion || *gameVersion <= 0) {
            throw InvalidDataError("Invalid game version");
        }
        const Document versions = Parse(Text("game-versions", site + "/_game/versions.json"));
        if (!versions.is_object() || !versions.contains("versions") || !versions["versions"].is_array()) {
            throw InvalidDataError("Invalid game versions");
        }
        std::optional<std::string> buildId;
        // The search ends at the first entry with the wanted version. A malformed entry before it
        // fails the run, while those after it are not looked at.
        for (const Document& entry : versions["versions"]) {
            if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_number_integer()) {
                throw InvalidDataError("Invalid game versions");
            }
            // Read as 64 bits, so a number too large for 32 bits is not cut down into a false
            // match.
            if (entry["version"].get<std::int64_t>() == *gameVersion) {
                if (!entry.contains("buildId") || !entry["buildId"].is_string()) {
                    throw InvalidDataError("Invalid game versions");
                }
                buildId = entry["buildId"].get<std::string>();
                break;
            }
        }
        if (!buildId) {
            throw InvalidDataError("Game version not listed");
        }
        // Version 12 with build "ab3" gives "12-ab3", so the manifest is requested as
        // "v12-ab3.json".
        const std::string release = std::to_string(*gameVersion) + "-" + *buildId;
        const Document manifest =
            Parse(Text("game-manifest", site + "/_game/releases/v" + release + ".json"));
        // The manifest must repeat the version it was requested for; one that names another
        // release fails even when it is well formed.
        if (!manifest.is_object() || !manifest.contains("version") ||
            !manifest["version"].is_number_integer() ||
            manifest["version"].get<std::int64_t>() != *gameVersion) {
            throw InvalidDataError("Invalid game manifest");
        }
        // A manifest with no file of a suitable size is accepted; the report then has no
        // "game-file-complete" check.
        if (const auto small = FirstSmallGameFile(manifest)) {
            const std::string address = site + "/_game/" + WithoutLeadingSlashes(*small);
            const auto bytes = downloads.DownloadBytes(address, nullptr, token_);
            // Recorded before the empty test, so the report still shows the zero bytes that made
            // the run fail.
            RecordCheck("game-file-complete", address, static_cast<std::int64_t>(bytes.size()), 200);
            if (bytes.empty()) {
                throw InvalidDataError("Empty game file");
            }
        }
        const Document install = Parse(Text("install-manifest", site + "/_game/install/current.json"));
        if (!install.is_object() || !install.contains("archives") || !install["archives"].is_array() ||
            install["archives"].empty()) {
            throw InvalidDataError("No game download object");
        }
        // Only the first archive is probed. Index 0 exists because an empty list was refused
        // above.
        const Document& archive = install["archives"][0];
        // An absent path becomes a null document, so one test below covers a missing, a non-text
        // and an empty value. The contains call has to come first, since reading a missing key of
        // a const document is undefined.
        const Document source =
            archive.is_object() && archive.contains("sourcePath") ? archive["sourcePath"] : Document();
        if (!source.is_string() || source.get<std::string>().empty()) {
            throw InvalidDataError("No game download object");
        }
        Range("game-install-archive", site + "/_game/" + WithoutLeadingSlashes(source.get<std::string>()));

        const std::string launcherVersion(
            Trim(Text("launcher-self-update-version", site + "/launcher/version.txt")));
        // The text has the form version+build: "1.4.2+9f3c" has its plus at 5, passes "1.4.2" to
        // the version test and leads to "v1.4.2-9f3c.json".
        const std::size_t plus = launcherVersion.find('+');
        if (plus == std::string::npos || plus == 0 ||
            !IsPlainVersion(std::string_view(launcherVersion).substr(0, plus))) {
            throw InvalidDataError("Invalid launcher version");
        }
        const Document launcherManifest = Parse(Text(
            "launcher-self-update-manifest", site + "/launcher/releases/v" + launcherVersion.substr(0, plus) +
                                                 "-" + launcherVersion.substr(plus + 1) + ".json"));
        // Only the presence of "files" is required; its entries are not examined.
        if (!launcherManifest.is_object() || !launcherManifest.contains("files")) {
            throw InvalidDataError("Invalid launcher manifest");
        }
        // For these two documents the download itself is the check, and their content is not
        // parsed.
        Text("news", site + "/api/news.json");
        Text("changelog", site + "/launcher/changelog.txt");

        // Sets report_.Website, which the final log line dereferences, so it must run before that
        // line.
        CheckServerSelection(resultPath);
        // Waits while the analytics object still exists, as it is a local of this method. Running
        // out of time counts as a failed run.
        if (!analytics.WaitForOriginSwitchTelemetry(OriginSelfTest::TelemetryWait)) {
            throw TimeoutError("The origin switch telemetry did not finish in time.");
        }
        analytics.PendingOriginSwitchTelemetry().get();
        const auto website = Uri::Parse(*report_.Website);
        Logger::Info("Origin self-test PASS origin=" + (website ? website->Host : *report_.Website));
    }

private:
    // Fetches a document and records it in one step. The service returns just the text, so the 200
    // is a fixed figure added once the call has come back.
    std::string Text(const std::string& operation, const std::string& address) {
        std::string text = downloads_->DownloadText(address, false, token_);
        RecordCheck(operation, address, static_cast<std::int64_t>(text.size()), 200);
        return text;
    }

    void Range(const std::string& operation, const std::string& address) {
        HttpRequest request;
        request.Url = address;
        // The end of a byte range is inclusive, so 1024 bytes are asked for as "bytes=0-1023".
        request.Headers.Add("Range", "bytes=0-" + std::to_string(RangeBytes - 1));
        const auto response = client_->Send(request, token_);
        // An error status is raised before any check is recorded, unlike the wrong-range case
        // below.
        if (!response->IsSuccessStatus()) {
            throw HttpError(
                "Response status code does not indicate success: " + std::to_string(response->Status) + " (" +
                    HttpStatusName(response->Status) + ").",
                response->Status);
        }
        std::vector<char> buffer(RangeBytes);
        // One read is enough: it may return fewer than 1024 bytes, and a single byte proves that
        // data arrives. A response without a body counts as zero.
        const std::size_t read = response->Body ? response->Body->Read(buffer, token_) : 0;
        RecordCheck(operation, address, static_cast<std::int64_t>(read), response->Status);
        // A plain 200 is refused as well, because it means the server ignored the range and began
        // sending the whole archive.
        if (response->Status != 206 || read == 0) {
            throw InvalidDataError("Expected ranged game download");
        }
    }

    // Ties a finished operation to its line in the request log, so it must be called right after
    // the request, while that line is still the newest for its path.
    void RecordCheck(const std::string& operation, const std::string& address, std::int64_t bytes,
                     std::int32_t status) {
        ProbeCheck check{operation, "", bytes, status, ""};
        if (const auto uri = Uri::Parse(address)) {
            check.Path = uri->Path;
        }
        {
            // The log hook may append from another thread, and that could move the strings during
            // the search. The lock ends with this block, as Checks is touched by the running
            // thread alone.
            std::lock_guard lock(lock_);
            const auto& log = report_.RequestLog;
            const auto isRequest = [](const std::string& line) {
                return line.starts_with("origin_request ");
            };
            // The run's analytics send requests of their own meanwhile: the check's own request
            // is the newest one for its path.
            const std::string ownPath = " path=" + check.Path + " ";
            // Searches from the end, since a path may have been requested before. The spaces
            // around the path keep "/a" from matching "/a.json".
            auto newest = std::find_if(log.rbegin(), log.rend(), [&](const std::string& line) {
                return isRequest(line) && line.find(ownPath) != std::string::npos;
            });
            // Without a line for the path, the newest request of any path is taken, which may be
            // one sent by the analytics.
            if (newest == log.rend()) {
                newest = std::find_if(log.rbegin(), log.rend(), isRequest);
            }
            if (newest != log.rend()) {
                check.Request = *newest;
            }
        }
        report_.Checks.push_back(std::move(check));
        Logger::Info("Origin self-test operation=" + operation + " bytes=" + std::to_string(bytes) +
                     " status=" + std::to_string(status));
    }

    // An entry that does not fit is skipped, not reported as invalid, so one odd entry does not
    // end the search for a usable file.
    static std::optional<std::string> SmallFileOf(const Document& entry) {
        if (!entry.is_object() || !entry.contains("size") || !entry["size"].is_number_integer() ||
            !entry.contains("sourcePath") || !entry["sourcePath"].is_string()) {
            return std::nullopt;
        }
        const auto size = entry["size"].get<std::int64_t>();
        if (size <= 0 || size > SmallFileBytes) {
            return std::nullopt;
        }
        return entry["sourcePath"].get<std::string>();
    }

    // The first regular or archive-inner file of 1 to 65536 bytes that names its object.
    static std::optional<std::string> FirstSmallGameFile(const Document& manifest) {
        // Regular files are tried first; the containers are searched only when none of these fits.
        if (manifest.contains("files") && manifest["files"].is_array()) {
            for (const Document& entry : manifest["files"]) {
                if (auto path = SmallFileOf(entry)) {
                    return path;
                }
            }
        }
        if (manifest.contains("pckContainers") && manifest["pckContainers"].is_array()) {
            for (const Document& container : manifest["pckContainers"]) {
                if (container.is_object() && container.contains("files") && container["files"].is_array()) {
                    for (const Document& entry : container["files"]) {
                        if (auto path = SmallFileOf(entry)) {
                            return path;
                        }
                    }
                }
            }
        }
        return std::nullopt;
    }

    // Has the selection files written into a scratch folder, then reads them back and compares
    // them with the address resolved for the current origin. For "out/result.json" the folder is
    // "out/result-client".
    void CheckServerSelection(const fs::path& resultPath) {
        report_.Website = origin_.RewriteUri(options_.Site + "/");
        const fs::path full = fs::absolute(resultPath);
        const fs::path scratch = full.parent_path() / (full.stem().string() + "-client");
        // The callback asks the origin whenever the service calls it, so a switch to the mirror
        // earlier in the run is taken into account.
        ServerSelectionService selection(clock_, [this] { return origin_.IsMirrorActive(); });
        selection.EnsureServerSelection(scratch, options_.Profile, std::nullopt, false, true, std::nullopt);
        const std::string address =
            ClientIdentityGuard::ResolveGameServerAddress(options_.Profile, origin_.IsMirrorActive());
        report_.GameServerAddress = address;
        for (const std::string_view name :
             {ServerSelectionService::CurrentServerFile, ServerSelectionService::ServerListFile,
              ServerSelectionService::TextServerListFile, ServerSelectionService::ProjectIniFile}) {
            const std::string text =
                ReadAsText(Platform::ReadFile(scratch / name, ServerSelectionService::MaxSelectionFileBytes));
            // The ini file is expected to hold what follows the first colon: "a:b" gives "Host=b".
            // Without a colon, npos + 1 wraps to 0 and the whole address is used.
            const std::string expected = name == ServerSelectionService::ProjectIniFile
                                             ? "Host=" + address.substr(address.find(':') + 1)
                                             : address;
            // Looks for the address anywhere in the text, so other content around it is allowed.
            if (text.find(expected) == std::string::npos) {
                throw InvalidDataError("Unexpected server selection");
            }
            // Reached only by a file that passed, so the text of the one that failed is not in the
            // report.
            report_.ServerSelection.emplace_back(std::string(name), text);
        }
        Logger::Info("Origin self-test server-address=" + address +
                     " files=" + std::to_string(report_.ServerSelection.size()));
    }

    const OriginSelfTestOptions& options_;
    OriginState& origin_;
    ProbeReport& report_;
    std::mutex& lock_;
    IClock& clock_;
    ThreadPool& pool_;
    TimerQueue& timers_;
    std::chrono::steady_clock::time_point started_;
    // Null until Execute sets it, as is client_; Text and Range dereference them without a test.
    DownloadService* downloads_ = nullptr;
    HttpClient* client_ = nullptr;
    std::stop_token token_;
};

// Builds the document in the order its keys are set, which the ordered JSON type keeps in the
// output. Failures are raised to the caller of TryRun.
void WriteReport(const fs::path& path, const ProbeReport& report, std::mutex& lock) {
    Document document;
    document["launcherVersion"] = Nullable(report.LauncherVersion);
    document["exitCode"] = report.ExitCode;
    document["mirror"] = report.Mirror;
    document["startedOnMirror"] = report.StartedOnMirror;
    document["firstMirrorSeconds"] =
        report.FirstMirrorSeconds ? Document(*report.FirstMirrorSeconds) : Document(nullptr);
    document["error"] = Nullable(report.Error);
    document["website"] = Nullable(report.Website);
    document["gameServerAddress"] = Nullable(report.GameServerAddress);
    document["serverSelection"] = Document::array();
    for (const auto& [file, text] : report.ServerSelection) {
        // A brace list of pairs that each begin with a string becomes a JSON object, not an array.
        document["serverSelection"].push_back(Document{{"path", file}, {"text", text}});
    }
    document["checks"] = Document::array();
    for (const ProbeCheck& check : report.Checks) {
        // "jsonStatus" is a fixed null for every check.
        document["checks"].push_back(Document{{"operation", check.Operation},
                                              {"path", check.Path},
                                              {"bytes", check.Bytes},
                                              {"status", check.Status},
                                              {"jsonStatus", nullptr},
                                              {"request", check.Request}});
    }
    {
        std::lock_guard guard(lock);
        document["requestLog"] = report.RequestLog;
    }
    // Made absolute first, because a bare file name has no parent folder to create.
    const fs::path full = fs::absolute(path);
    fs::create_directories(full.parent_path());
    try {
        // Indents by two spaces and leaves non-ASCII text unescaped. Invalid UTF-8 is replaced,
        // since the default handler would throw and lose the whole report.
        Platform::OverwriteFile(full, document.dump(2, ' ', false, Document::error_handler_t::replace));
    } catch (const LauncherError&) {
        // Keeps the original failure nested inside and adds the full path to the message.
        throw IoError("Could not write the origin self-test result: " + full.string(),
                      std::current_exception(), 0, full);
    }
}

}  // namespace

// Gives nothing when the switch is absent, 2 when no path follows it, 1 when a stage failed and 0
// when all passed.
std::optional<int> OriginSelfTest::TryRun(const std::vector<std::string>& arguments,
                                          const OriginSelfTestOptions& options, IClock& clock,
                                          ThreadPool& pool, TimerQueue& timers) {
    const auto found = std::find(arguments.begin(), arguments.end(), Switch);
    if (found == arguments.end()) {
        return std::nullopt;
    }
    // Without a path there is nowhere to write a report, so this case ends before anything is set
    // up.
    if (found + 1 == arguments.end()) {
        return 2;
    }
    const fs::path resultPath = *(found + 1);
    OriginState& origin = RequiredOrigin(options.Origin, "The origin self-test needs the origin state.");
    Logger::Initialize(LogLevel::Info);

    const auto started = clock.SteadyNow();
    ProbeReport report;
    report.LauncherVersion = options.LauncherVersion;
    // Read before the first request, as the run itself may switch the origin.
    report.StartedOnMirror = origin.IsMirrorActive();
    std::mutex lock;
    // Kept both to pass lines on during the run and to be put back afterwards.
    const auto previous = origin.RequestLog();
    const std::string mirror = origin.MirrorAuthority().Host;
    // The hook refers to locals of this method, so it must be removed before they go out of scope.
    origin.SetRequestLog([&, previous](const std::string& line) {
        if (previous) {
            // Called before the lock is taken, so a slow earlier hook does not hold up the search
            // in RecordCheck.
            previous(line);
        }
        std::lock_guard guard(lock);
        report.RequestLog.push_back(line);
        // The space after the host ends the match, so a longer host name that merely begins with
        // the mirror's is not counted.
        const bool onMirror = line.find("host=" + mirror + " ") != std::string::npos ||
                              line.find("host=download." + mirror + " ") != std::string::npos;
        // Only the first success is timed. " status=2" covers the whole 2xx range, for example 200
        // and the 206 of the ranged read.
        if (!report.FirstMirrorSeconds && line.starts_with("origin_request ") && onMirror &&
            line.find(" status=2") != std::string::npos) {
            report.FirstMirrorSeconds = std::chrono::duration<double>(clock.SteadyNow() - started).count();
        }
    });

    int exitCode = 0;
    try {
        // Run is a temporary, so it and the services local to Execute are gone before the report
        // is written.
        Run(options, report, lock, clock, pool, timers, started).Execute(resultPath);
    } catch (const std::exception& failure) {
        // The report and the log get only the type of the failure, not its message.
        report.Error = FailureTypeName(failure);
        Logger::Warning("Origin self-test failed: " + *report.Error);
        exitCode = 1;
    }
    // Comes before WriteReport, so the hook is gone even if writing the report raises a failure.
    origin.SetRequestLog(previous);
    report.ExitCode = exitCode;
    // Read again after the run; compared with StartedOnMirror it shows whether the origin changed
    // on the way.
    report.Mirror = origin.IsMirrorActive();
    WriteReport(resultPath, report, lock);
    Logger::Flush();
    return exitCode;
}

}  // namespace QuendaLauncher
