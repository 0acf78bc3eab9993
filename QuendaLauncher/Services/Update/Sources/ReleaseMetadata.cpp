/*
 * Fetches the JSON and text records that describe a release from the configured update sources and
 * keeps most of them as files in the verify folder, where later offline lookups find them. The
 * public getters pick a path and a local file name, a loop over the sources tries one base after
 * another and records how each did, and DownloadManifestJson carries out the transfer from a
 * single source. Parsing happens inside a check callback that runs during the download, so a
 * document that is refused counts as a failure of that source and leaves the older copy in place.
 * Per-file locks, the last release manifest, the install snapshot and a lookup running ahead are
 * shared between threads, each under its own mutex. Failures mostly end as an empty result with a
 * text for the main view.
 */
#include "QuendaLauncher/Services/Update/Sources/ReleaseMetadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/BoundedInflater.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Guid.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view NoSourcesText = "No game update sources are configured.";
constexpr std::string_view CurrentManifestPath = "releases/current.json";
constexpr std::string_view InstallSnapshotPath = "install/current.json";
constexpr std::size_t GzipReadBuffer = 4096;

// A document that arrived whole but is refused (too large, not the expected record): trying
// the same copy again cannot help, so it is not retried.
class RefusedDocumentError : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
};

// True only for an HttpError with status 404, found by its dynamic type. The loops below take that
// as "this source does not have it", which differs from a source that could not be reached. An
// error that was wrapped into another type on the way no longer matches.
bool IsNotFound(const std::exception& error) {
    const auto* http = dynamic_cast<const HttpError*>(&error);
    return http != nullptr && http->Status() == 404;
}

// The text inside an exception_ptr can only be reached by throwing it again. The pointer must not
// be null, because rethrowing a null one is undefined; callers test it or call this where an error
// is certain.
std::string MessageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

// Strips the three-byte UTF-8 mark from the front, so that the parser and the stored copies begin
// with the document itself. Text without the mark passes through unchanged.
std::string WithoutByteOrderMark(std::string text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    return text;
}

// Leading slashes of the path are dropped, so "/version.txt" and "version.txt" give the same URL.
// The source is used as it stands and is expected to come without a trailing slash.
std::string JoinSource(std::string_view source, std::string_view relativePath) {
    while (relativePath.starts_with('/')) {
        relativePath.remove_prefix(1);
    }
    return std::string(source) + "/" + std::string(relativePath);
}

double Seconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

[[noreturn]] void RefuseAsOversized(std::size_t maxBytes) {
    throw RefusedDocumentError("The file list is larger than " +
                               ByteSizeFormatter::Format(static_cast<std::int64_t>(maxBytes)) + ".");
}

// The cap itself is still allowed: with a cap of 100 bytes, 100 pass and 101 are refused.
void RefuseOversized(std::size_t size, std::size_t maxBytes) {
    if (size > maxBytes) {
        RefuseAsOversized(maxBytes);
    }
}

std::string Lowered(std::string_view text) {
    return ToLowerInvariant(text);
}

// A record read from a file of the verify or client folder; none when the file is missing.
template <class T>
std::optional<T> ReadDocumentIfPresent(const fs::path& path, std::size_t maxBytes) {
    // With the error_code overload a failed query counts as a missing file instead of throwing.
    // Errors from reading or parsing still reach the caller, which decides how to report them.
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    return P2PJsonContext::Deserialize<T>(WithoutByteOrderMark(Platform::ReadFile(path, maxBytes)));
}

// Reads a manifest and refuses a document that is not one, so that it never replaces a copy.
ReleaseMetadata::DocumentCheck ManifestCheck(std::optional<ChunkManifest>& parsed, std::string nullText) {
    // The closure keeps a reference to the caller's variable, so it must not outlive that
    // variable, while the message is moved in and owned. Each run overwrites the result, so after
    // several sources it holds what the last successful parse produced. Errors thrown by the
    // parser itself pass through as they are.
    return [&parsed, nullText = std::move(nullText)](std::string_view text) {
        parsed = P2PJsonContext::Deserialize<ChunkManifest>(text);
        if (!parsed) {
            throw InvalidOperationError(nullText);
        }
    };
}

}  // namespace

// Folds A to Z only and then compares the bytes as unsigned, so bytes above 127 sort after ASCII
// whether or not char is signed. "Data/A" and "data/a" are equivalent keys, since neither is less
// than the other.
bool IgnoringCaseLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

ReleaseMetadata::ReleaseMetadata(ReleaseMetadataContext context, IClock& clock)
    : context_(std::move(context)), clock_(clock) {}

// Adds a fresh id as a query value, so that a cache keyed by the full URL has no entry for it.
// "a.json" becomes "a.json?_=<id>", and "a.json?x=1" becomes "a.json?x=1&_=<id>".
std::string ReleaseMetadata::AddCacheBypassQuery(std::string_view url) {
    const char separator = url.find('?') != std::string_view::npos ? '&' : '?';
    return std::string(url) + separator + "_=" + Guid::New().ToCompactString();
}

// Replaces the characters that would act as a drive or folder separator: "1.2:rc/3" becomes
// "1.2_rc_3". Two ids can end up with the same name, such as "a:b" and "a/b", which is why
// TryLoadQuickCheckManifest compares the build id inside the document and not the file name.
std::string ReleaseMetadata::SanitizeBuildIdForFileName(std::string_view buildId) {
    std::string result(Trim(buildId));
    std::replace_if(
        result.begin(), result.end(), [](char c) { return c == ':' || c == '/' || c == '\\'; }, '_');
    return result;
}

// The host alone when the source parses as a URI with one; otherwise the source text without its
// trailing slashes.
std::string ReleaseMetadata::GetSourceDisplayName(std::string_view source) {
    if (const auto uri = Uri::Parse(source); uri && !IsBlank(uri->Host)) {
        return uri->Host;
    }
    while (source.ends_with('/')) {
        source.remove_suffix(1);
    }
    return std::string(source);
}

// Turns the transfer of one document into a report for the preparing phase. A total of zero or
// less means the size is unknown, in which case the byte counts are sent as -1. The index counts
// from zero and is shown from one.
void ReleaseMetadata::ReportManifestDownloadProgress(IProgress<DualProgress>* progress,
                                                     std::string_view source, int index, int count,
                                                     std::int64_t done, std::int64_t total, double speed,
                                                     std::string_view caption) {
    if (progress == nullptr) {
        return;
    }
    DualProgress report;
    report.Phase = DualProgress::PhasePreparing;
    // The total is tested first to avoid a division by zero, and the clamp covers a transfer that
    // delivers more than was announced.
    const std::int64_t stage = total > 0 ? std::clamp<std::int64_t>(done * 100 / total, 0, 100) : 0;
    report.FilePercent = static_cast<std::int32_t>(stage);
    // The file list takes the first 8 percent of the overall bar. Half done gives 50 * 7 / 100 = 3
    // in integer arithmetic, plus 1 is 4; a finished transfer gives 7 + 1 = 8.
    report.OverallPercent = std::clamp(static_cast<std::int32_t>(stage * 7 / 100 + 1), 1, 8);
    // The reading stage is recognised by its caption, so this text has to stay identical to the
    // one DownloadManifestJson passes once the transfer is complete. Without the match the bar
    // would stand at its full value while the document is being unpacked.
    report.IsIndeterminate = total <= 0 || caption == "Reading file list";
    std::string label = GetSourceDisplayName(source);
    if (count > 1) {
        label = "mirror " + std::to_string(index + 1) + "/" + std::to_string(count) + ": " + label;
    }
    report.Message = std::string(caption) + " (" + label + ")";
    report.DownloadingFromServer = true;
    report.BytesPerSecond = speed;
    report.TransferredBytes = total > 0 ? std::max<std::int64_t>(0, done) : -1;
    report.TotalBytes = total > 0 ? total : -1;
    report.RemainingBytes = total > 0 ? std::max<std::int64_t>(0, total - done) : -1;
    progress->Report(report);
}

void ReleaseMetadata::SetLastError(std::optional<std::string> text) const {
    if (context_.SetLastError) {
        context_.SetLastError(std::move(text));
    }
}

// Creates the folder before handing out the path, so callers can write to it straight away, even
// on a first start.
fs::path ReleaseMetadata::VerifyFile(std::string_view name) const {
    const fs::path folder = context_.VerifyDirectory();
    Platform::CreateDirectories(folder);
    return folder / std::string(name);
}

// Unpacks the file piece by piece and sorts failures into two kinds. Content above the cap is
// refused for good, while a broken or cut stream raises plain InvalidDataError, which
// DownloadManifestJson turns into a reason to transfer the file again.
std::string ReleaseMetadata::InflateGzipFile(const fs::path& part, std::size_t maxBytes) {
    const Platform::Descriptor file = Platform::OpenFile(part, Platform::OpenMode::Read);
    BoundedInflater inflater(CompressedFraming::Gzip, maxBytes);
    std::array<char, GzipReadBuffer> input{};
    std::string text;
    try {
        // The cap holds as the text grows, so a small file that expands without end never takes
        // more than the cap and one buffer.
        while (const std::size_t read = Platform::ReadSome(file.Get(), input.data(), input.size(), part)) {
            inflater.Inflate(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), read),
                             [&text](std::span<const std::uint8_t> piece) {
                                 text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                             });
        }
    } catch (const OversizedContentError&) {
        RefuseAsOversized(maxBytes);
    } catch (const DamagedStreamError& failure) {
        throw InvalidDataError(
            "The gzip stream is invalid: " +
            (failure.Reason().empty() ? "error " + std::to_string(failure.Status()) : failure.Reason()));
    }
    // A file cut short can inflate without any error up to its last byte. Only the missing end of
    // the stream shows that the text is incomplete.
    if (!inflater.Ended()) {
        throw InvalidDataError("The gzip stream ended before its end.");
    }
    return WithoutByteOrderMark(std::move(text));
}

// Brings one document from one source to the file and returns its text. The ".gz" copy is tried
// first, with several attempts; a 404 for it leads to the plain copy, which gets a single try
// here. Whichever copy arrives must pass the size cap and the caller's check. Failures are thrown
// to the loop over the sources, which moves on to the next one.
std::string ReleaseMetadata::DownloadManifestJson(const std::string& url, const fs::path& file,
                                                  std::stop_token token, bool bypassCaches,
                                                  IProgress<DualProgress>* progress, std::string_view source,
                                                  int index, int count, const DocumentCheck& check) {
    // Calls for the same local file also share its ".gz.part" file, so they take turns for the
    // whole transfer. Calls for different files run side by side.
    const std::shared_ptr<std::timed_mutex> fileLock = FileLock(file);
    std::unique_lock turn(*fileLock, std::defer_lock);
    // A mutex cannot wait on a stop token, so the wait is cut into 50 ms steps with a look at the
    // token between them.
    while (!turn.try_lock_for(50ms)) {
        ThrowIfStopRequested(token);
    }
    const std::string requestUrl = bypassCaches ? AddCacheBypassQuery(url) : url;
    // ".gz" has to be added before the query, otherwise it would end up in the query value. The
    // URL is built once, so the attempts of this call all ask for the same one.
    const std::string gzipUrl = bypassCaches ? AddCacheBypassQuery(url + ".gz") : url + ".gz";
    if (bypassCaches) {
        Logger::Debug("Manifest request with cache bypass: " + requestUrl);
    }
    const std::string label = source.empty() ? url : std::string(source);
    // Makes a new adapter for each transfer, or none when nobody listens. The adapter copies the
    // label and the position but only points to the progress object, which must live until the
    // transfer ends.
    const auto makeProgress = [&]() -> std::unique_ptr<IProgress<DownloadProgress>> {
        if (progress == nullptr) {
            return nullptr;
        }
        return std::make_unique<ProgressCallback<DownloadProgress>>([=](const DownloadProgress& report) {
            ReportManifestDownloadProgress(progress, label, index, count, report.BytesDownloaded,
                                           report.TotalBytes, report.BytesPerSecond, "Downloading file list");
        });
    };
    // The size is tested first, so an oversized text is never handed to the parser.
    const auto accept = [&](const std::string& text) {
        RefuseOversized(text.size(), context_.MaxDocumentBytes);
        if (check) {
            check(text);
        }
    };
    // For "release_current.json" this gives "release_current.json.gz.part". An interrupted
    // transfer leaves the file there for the next attempt; damaged or refused content is deleted,
    // so that nothing is continued from bad bytes.
    fs::path part = file;
    part += ".gz.part";

    std::optional<std::string> text;
    bool noGzipCopy = false;
    // The loop ends with an accepted text, with a 404 that leads to the plain copy, or with an
    // exception. The limit on attempts is enforced in the handler, where the failure to rethrow is
    // at hand.
    for (int attempt = 1; !text && !noGzipCopy; ++attempt) {
        try {
            const auto transferProgress = makeProgress();
            context_.Downloads->DownloadFile(gzipUrl, part, transferProgress.get(), token, attempt > 1);
            std::error_code error;
            // If the size cannot be read, file_size returns the largest unsigned value, which
            // becomes -1 here and is reported as an unknown size.
            const auto length = static_cast<std::int64_t>(fs::file_size(part, error));
            ReportManifestDownloadProgress(progress, label, index, count, length, length, 0,
                                           "Reading file list");
            // The order of the handlers matters. RefusedDocumentError derives from
            // InvalidDataError, so listed second it would be taken for damage, and an oversized
            // document would be transferred again on each attempt.
            try {
                text = InflateGzipFile(part, context_.MaxDocumentBytes);
            } catch (const RefusedDocumentError&) {
                TryDeleteFile(part);
                throw;
            } catch (const InvalidDataError& damage) {
                TryDeleteFile(part);
                // IoError marks the damage as a transfer problem, which the outer handler retries.
                // The original error travels along as the cause.
                throw IoError(std::string("The file list arrived damaged: ") + damage.what(),
                              std::current_exception());
            }
            try {
                accept(*text);
            } catch (const std::exception& refusal) {
                // A whole copy that is not the document: the next attempt starts from zero.
                TryDeleteFile(part);
                // Whatever type the check raised, it leaves as a refusal, so the outer handler
                // gives up on this source at once instead of fetching the same document again.
                throw RefusedDocumentError(refusal.what(), std::current_exception());
            }
        } catch (const std::exception& failure) {
            // Tested before the attempt limit, so that a 404 on the last attempt still leads to
            // the plain copy.
            if (IsNotFound(failure)) {
                noGzipCopy = true;
                break;
            }
            // Rethrown as it is when the attempts are used up, the caller has stopped, or the
            // document was refused. A stopped token must not lead into the wait below.
            if (attempt >= ManifestAttempts || token.stop_requested() ||
                dynamic_cast<const RefusedDocumentError*>(&failure) != nullptr) {
                throw;
            }
            // The wait grows with the attempt: 5 s after the first failure, 10 s after the second.
            const auto delay = 5s * attempt;
            Logger::Warning(fmt::format("File list download interrupted ({}); resuming in {}s, attempt {}/{}",
                                        failure.what(), delay.count(), attempt + 1, ManifestAttempts));
            // A false result means that the wait was broken off by the token.
            if (!clock_.WaitFor(delay, token)) {
                throw CancelledError();
            }
        }
    }

    if (text) {
        // The stored copy is the unpacked text without a byte order mark, so readers of the verify
        // folder need no gzip. The old copy is replaced only at this point, after the text was
        // accepted.
        WriteFileAtomically(file, *text);
        TryDeleteFile(part);
        return std::move(*text);
    }

    // The source has no gzip copy: the plain one.
    if (bypassCaches) {
        // With caches bypassed, the body stays in memory until it is accepted, so the older file
        // needs no restoring when the check fails.
        const auto transferProgress = makeProgress();
        const std::vector<std::uint8_t> bytes =
            context_.Downloads->DownloadBytes(requestUrl, transferProgress.get(), token);
        std::string plain = WithoutByteOrderMark(std::string(bytes.begin(), bytes.end()));
        accept(plain);
        WriteFileAtomically(file, plain);
        return plain;
    }
    // The download service keeps file and its ".etag" as the cache of the plain copy and
    // replaces them with whatever arrives; a refused document puts the previous pair back.
    fs::path etag = file;
    etag += ".etag";
    const auto readIfPresent = [this](const fs::path& path) -> std::optional<std::string> {
        std::error_code error;
        if (!fs::exists(path, error)) {
            return std::nullopt;
        }
        return Platform::ReadFile(path, context_.MaxDocumentBytes);
    };
    // Both must be read before the download call, which overwrites them. An absent file is
    // remembered as none, so that restoring deletes what was not there before.
    const std::optional<std::string> previous = readIfPresent(file);
    const std::optional<std::string> previousEtag = readIfPresent(etag);
    std::string plain = context_.Downloads->DownloadStringCached(url, file, token);
    try {
        plain = WithoutByteOrderMark(std::move(plain));
        accept(plain);
    } catch (...) {
        // File and ETag go back together, since an ETag says something only about the text it
        // arrived with. A new tag beside the old text could make a later request report the old
        // text as current.
        const auto restore = [](const fs::path& path, const std::optional<std::string>& content) {
            if (content) {
                WriteFileAtomically(path, *content);
            } else {
                TryDeleteFile(path);
            }
        };
        restore(file, previous);
        restore(etag, previousEtag);
        throw;
    }
    return plain;
}

// One mutex per file, made on first use. The path is normalised, so "verify/./a.json" and
// "verify/a.json" share a lock. The map's own mutex covers just this lookup and not the transfer,
// and the shared pointer lets the caller hold the file's mutex after the map is released.
std::shared_ptr<std::timed_mutex> ReleaseMetadata::FileLock(const fs::path& file) {
    std::lock_guard lock(fileLocksMutex_);
    std::shared_ptr<std::timed_mutex>& entry = fileLocks_[file.lexically_normal()];
    if (!entry) {
        entry = std::make_shared<std::timed_mutex>();
    }
    return entry;
}

// Tries the sources in the order given and returns the first accepted text. A 404 counts as a
// failure like any other here, and when all sources fail the error of the last one is rethrown. If
// the first times out and the second answers 404, the caller therefore sees a 404.
std::string ReleaseMetadata::DownloadManifestJsonFromSources(std::string_view relativePath,
                                                             const fs::path& file, std::stop_token token,
                                                             bool bypassCaches,
                                                             IProgress<DualProgress>* progress,
                                                             const DocumentCheck& check) {
    const std::vector<std::string> candidates = context_.Sources->GetCandidates(relativePath, true);
    if (candidates.empty()) {
        throw InvalidOperationError(std::string(NoSourcesText));
    }
    const std::string path(relativePath);
    const int count = static_cast<int>(candidates.size());
    std::exception_ptr lastError;
    for (int i = 0; i < count; ++i) {
        const std::string& source = candidates[static_cast<std::size_t>(i)];
        // Zero totals make this an indeterminate report with the overall bar at 1 percent.
        ReportManifestDownloadProgress(progress, source, i, count, 0, 0, 0,
                                       fmt::format("Connecting to update mirror {}/{}", i + 1, count));
        Logger::Info(fmt::format("Manifest download attempt {}/{}: {} from {}", i + 1, count, path, source));
        // The measured time runs until the text is accepted, so it includes the wait for the file
        // lock and the pauses between attempts.
        const auto started = clock_.SteadyNow();
        try {
            std::string text = DownloadManifestJson(JoinSource(source, path), file, token, bypassCaches,
                                                    progress, source, i, count, check);
            const auto elapsed = clock_.SteadyNow() - started;
            context_.Sources->RecordSuccess(source, elapsed);
            Logger::Info(
                fmt::format("Manifest downloaded from {} in {:.1f}s: {}", source, Seconds(elapsed), path));
            if (i > 0) {
                Logger::Info("Manifest download recovered via mirror " + source + ": " + path);
            }
            return text;
        } catch (const std::exception& failure) {
            // A stop is not the source's fault, so it leaves before the failure is recorded
            // against the source.
            if (token.stop_requested()) {
                throw;
            }
            context_.Sources->RecordFailure(source, failure);
            Logger::Warning("Manifest mirror failed for " + path + ": " + source + " (" + failure.what() +
                            ")");
            lastError = std::current_exception();
            // The label already names the next source while the caption names the failed one. With
            // three sources and the first failing, the message begins "Mirror 1/3 failed, trying
            // next mirror" and its label reads "mirror 2/3".
            if (i + 1 < count) {
                ReportManifestDownloadProgress(
                    progress, candidates[static_cast<std::size_t>(i + 1)], i + 1, count, 0, 0, 0,
                    fmt::format("Mirror {}/{} failed, trying next mirror", i + 1, count));
            }
        }
    }
    SetLastError("Could not download the game file list from update mirrors. Last error: " +
                 (lastError ? MessageOf(lastError) : path));
    if (lastError) {
        std::rethrow_exception(lastError);
    }
    // With at least one candidate, each pass either leaves the method or sets lastError, so this
    // throw just closes the remaining path.
    throw IoError("Failed to download manifest: " + path);
}

// The variant for a document that a release may lack. One 404 is enough to call it absent, even
// when other sources failed: a timeout followed by a 404 gives none, while two timeouts rethrow
// the second. An empty source list also gives none instead of an error, and the text for the main
// view is not touched.
std::optional<std::string> ReleaseMetadata::TryDownloadOptionalManifestJsonFromSources(
    std::string_view relativePath, const fs::path& file, std::stop_token token, bool bypassCaches,
    const DocumentCheck& check) {
    const std::vector<std::string> candidates = context_.Sources->GetCandidates(relativePath, true);
    const std::string path(relativePath);
    std::exception_ptr lastFailure;
    bool anyNotFound = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& source = candidates[i];
        const auto started = clock_.SteadyNow();
        try {
            std::string text =
                DownloadManifestJson(JoinSource(source, path), file, token, bypassCaches, nullptr, source,
                                     static_cast<int>(i), static_cast<int>(candidates.size()), check);
            context_.Sources->RecordSuccess(source, clock_.SteadyNow() - started);
            if (i > 0) {
                Logger::Info("Optional manifest download recovered via mirror " + source + ": " + path);
            }
            return text;
        } catch (const std::exception& failure) {
            if (token.stop_requested()) {
                throw;
            }
            // A missing optional document is a valid answer, so it is not held against the source.
            // The other sources are still asked, since one of them may have it.
            if (IsNotFound(failure)) {
                anyNotFound = true;
                Logger::Debug("Optional manifest not found on mirror: " + path + " (" + source + ")");
                continue;
            }
            context_.Sources->RecordFailure(source, failure);
            Logger::Warning("Optional manifest mirror failed for " + path + ": " + source + " (" +
                            failure.what() + ")");
            lastFailure = std::current_exception();
        }
    }
    if (lastFailure && !anyNotFound) {
        std::rethrow_exception(lastFailure);
    }
    return std::nullopt;
}

// For short texts that are used straight from memory: no gzip copy, no local file and no repeated
// attempts on the same source. The display name goes into the log and, lowercased, into the error
// texts.
std::string ReleaseMetadata::DownloadStringFromSources(std::string_view relativePath,
                                                       std::string_view displayName, std::stop_token token,
                                                       bool optional) {
    const std::vector<std::string> candidates = context_.Sources->GetCandidates(relativePath, true);
    if (candidates.empty()) {
        throw InvalidOperationError(std::string(NoSourcesText));
    }
    const std::string path(relativePath);
    const std::string name(displayName);
    std::exception_ptr lastError;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::string& source = candidates[i];
        const auto started = clock_.SteadyNow();
        try {
            std::string text = context_.Downloads->DownloadText(JoinSource(source, path), token);
            context_.Sources->RecordSuccess(source, clock_.SteadyNow() - started);
            if (i >= 1) {
                Logger::Info(name + " recovered via mirror " + source + ": " + path);
            }
            return text;
        } catch (const std::exception& failure) {
            // For an optional text the first 404 ends the search. It is rethrown without recording
            // a failure, and the remaining sources are not asked.
            if (optional && IsNotFound(failure)) {
                throw;
            }
            if (token.stop_requested()) {
                throw;
            }
            context_.Sources->RecordFailure(source, failure);
            Logger::Warning(name + " mirror failed for " + path + ": " + source + " (" + failure.what() +
                            ")");
            lastError = std::current_exception();
        }
    }
    SetLastError("Could not download " + Lowered(name) + " from update mirrors: " + path);
    if (lastError) {
        std::rethrow_exception(lastError);
    }
    throw IoError("Failed to download " + Lowered(name) + ": " + path);
}

// Returns the version number from the first source that answers. The result is 0 both when the
// sources all answer 404 and when the text is not a number, so callers cannot tell these two apart
// by the value. A failure other than 404 on any source is thrown if no later source answers.
std::int32_t ReleaseMetadata::GetServerVersion(std::stop_token token) {
    SetLastError(std::nullopt);
    const std::optional<std::string> channelSetting = context_.Channel ? context_.Channel() : std::nullopt;
    const std::string channel = channelSetting.value_or("");
    // The channel is compared exactly; any other value, also an unset one, reads "version.txt".
    const std::string file = channel == "dev" ? "version-dev.txt" : "version.txt";
    const std::vector<std::string> candidates = context_.Sources->GetCandidates(file, true);
    if (candidates.empty()) {
        throw InvalidOperationError(std::string(NoSourcesText));
    }
    std::exception_ptr lastError;
    bool missing = false;
    for (const std::string& source : candidates) {
        const std::string url = JoinSource(source, file);
        Logger::Debug("Fetching server version [" + channel + "] from " + url);
        const auto started = clock_.SteadyNow();
        try {
            const std::string text = context_.Downloads->DownloadText(url, token);
            context_.Sources->RecordSuccess(source, clock_.SteadyNow() - started);
            // "1042" followed by a line break gives 1042. Unreadable text gives 0 and is returned
            // at once, without asking the next source.
            const std::int32_t version = ParseInt32(Trim(text)).value_or(0);
            Logger::Debug("Server version from " + source + ": " + std::to_string(version));
            return version;
        } catch (const std::exception& failure) {
            // Here a 404 does count against the source, unlike for the optional documents.
            if (IsNotFound(failure)) {
                context_.Sources->RecordFailure(source, failure);
                Logger::Warning("Server has no " + file + ": " + source);
                missing = true;
                continue;
            }
            if (token.stop_requested()) {
                throw;
            }
            lastError = std::current_exception();
            context_.Sources->RecordFailure(source, failure);
            Logger::Warning("Failed to fetch server version from " + source + ": " + failure.what());
        }
    }
    // A real failure outranks a missing file: with one source unreachable and another answering
    // 404, it is uncertain whether the file exists, so the error is thrown.
    if (lastError) {
        SetLastError("Could not get game version from update mirrors: " + MessageOf(lastError));
        std::rethrow_exception(lastError);
    }
    if (missing) {
        SetLastError("Game version file is missing on update mirrors: " + file);
    }
    return 0;
}

// Returns none on failure, also when the download was rethrown because the token stopped. Callers
// that care about a stop have to look at the token themselves.
std::optional<VersionsInfo> ReleaseMetadata::GetVersionsInfo(std::stop_token token) {
    SetLastError(std::nullopt);
    try {
        const std::string text = DownloadStringFromSources("versions.json", "Versions info", token, false);
        return P2PJsonContext::Deserialize<VersionsInfo>(text);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Failed to fetch versions info: ") + failure.what());
        // Replaces the shorter text DownloadStringFromSources has set with one that includes the
        // reason.
        SetLastError(std::string("Could not fetch versions info from update mirrors: ") + failure.what());
        return std::nullopt;
    }
}

// Asks the sources with caches bypassed and falls back to the copy in the verify folder.
// FallbackReason is set whenever the sources failed, with or without a usable copy; FromCachedCopy
// is set only when the manifest really came from the file.
CurrentManifestResult ReleaseMetadata::FetchCurrentManifest(std::stop_token token,
                                                            IProgress<DualProgress>* progress) {
    SetLastError(std::nullopt);
    const fs::path cache = VerifyFile("release_current.json");
    CurrentManifestResult result;
    try {
        std::optional<ChunkManifest> parsed;
        // The returned text is not needed, because the check has already filled the parsed
        // manifest.
        DownloadManifestJsonFromSources(CurrentManifestPath, cache, token, true, progress,
                                        ManifestCheck(parsed, "Current manifest payload is invalid."));
        result.Manifest = std::move(parsed);
        return result;
    } catch (const std::exception& failure) {
        if (IsNotFound(failure)) {
            Logger::Warning("Current release file not found on server");
            result.FallbackReason = "Current release file not found on server";
        } else if (token.stop_requested()) {
            throw;
        } else {
            Logger::Warning(std::string("Failed to fetch current manifest: ") + failure.what());
            result.FallbackReason = std::string("Failed to fetch current manifest: ") + failure.what();
        }
    }
    // The file holds the last manifest that passed the check, as refused documents never stay in
    // its place.
    result.Manifest = TryLoadCachedCurrentManifest(cache, token);
    if (result.Manifest) {
        result.FromCachedCopy = true;
        // The loop over the sources has left an error text for the main view. With a usable
        // manifest at hand that text is taken back.
        SetLastError(std::nullopt);
    }
    return result;
}

std::optional<ChunkManifest> ReleaseMetadata::GetCurrentManifest(std::stop_token token,
                                                                 IProgress<DualProgress>* progress) {
    return FetchCurrentManifest(std::move(token), progress).Manifest;
}

// A missing file gives none quietly, a file that cannot be read or parsed gives none with a
// warning. The use of an old manifest is logged as a warning too, because its release may no
// longer be the current one.
std::optional<ChunkManifest> ReleaseMetadata::TryLoadCachedCurrentManifest(const fs::path& file,
                                                                           std::stop_token token) const {
    try {
        ThrowIfStopRequested(token);
        std::error_code error;
        if (!fs::exists(file, error)) {
            return std::nullopt;
        }
        auto manifest = P2PJsonContext::Deserialize<ChunkManifest>(
            WithoutByteOrderMark(Platform::ReadFile(file, context_.MaxDocumentBytes)));
        if (!manifest) {
            throw InvalidOperationError("Cached current manifest payload is invalid.");
        }
        const std::string_view build = manifest->BuildId();
        Logger::Warning("Using cached current manifest: v" + std::to_string(manifest->version) + " (" +
                        std::string(build.empty() ? "?" : build) + ")");
        return manifest;
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Failed to read cached current manifest: ") + failure.what());
        return std::nullopt;
    }
}

// The cache holds a single manifest and matches on version and build id, the latter without regard
// to ASCII case. A copy is returned, so the caller can use it after the lock is released.
std::optional<ChunkManifest> ReleaseMetadata::CachedManifest(std::int32_t version,
                                                             std::string_view buildId) const {
    std::lock_guard lock(manifestCacheMutex_);
    if (cachedManifest_ && cachedManifestVersion_ == version &&
        EqualsIgnoringAsciiCase(cachedManifestBuildId_, buildId)) {
        return cachedManifest_;
    }
    return std::nullopt;
}

// Replaces the one remembered manifest; the three fields change under one lock, so a reader never
// sees the manifest of one build under the id of another.
void ReleaseMetadata::RememberManifest(const ChunkManifest& manifest, std::int32_t version,
                                       std::string_view buildId) {
    std::lock_guard lock(manifestCacheMutex_);
    cachedManifest_ = manifest;
    cachedManifestVersion_ = version;
    cachedManifestBuildId_ = std::string(buildId);
}

// Finds the build id of a version in versions.json and then loads that build's manifest.
// versions.json is fetched on each call, even when the manifest is in memory, because the cache
// cannot be searched without the build id. Except for a stop while waiting for the gate, failures
// end as none.
std::optional<ChunkManifest> ReleaseMetadata::GetManifest(std::int32_t version, std::stop_token token) {
    SetLastError(std::nullopt);
    // Lookups by version run one at a time, so a second caller asking for the same version can
    // find the manifest the first one has just remembered.
    std::unique_lock gate(manifestCacheGate_, std::defer_lock);
    while (!gate.try_lock_for(50ms)) {
        ThrowIfStopRequested(token);
    }
    const std::string v = std::to_string(version);
    try {
        const std::optional<VersionsInfo> info = GetVersionsInfo(token);
        if (!info) {
            // GetVersionsInfo sets a text when it catches an error but not when the payload simply
            // reads as none. The general text is added only if no more precise one is there.
            if (!context_.LastError || !context_.LastError()) {
                SetLastError("Could not get versions info for game version " + v + ".");
            }
            return std::nullopt;
        }
        const auto entries = Json::Items(info->versions);
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const VersionEntry& e) { return e.version == version; });
        if (entry == entries.end()) {
            SetLastError("Game version " + v + " is not listed in versions.json.");
            return std::nullopt;
        }
        const std::string build(Json::Text(entry->buildId));
        if (auto cached = CachedManifest(version, build)) {
            Logger::Debug("Manifest v" + v + " (" + build + ") from in-memory cache");
            return cached;
        }
        std::optional<ChunkManifest> manifest;
        // Version 12 with build "abc" is read from "releases/v12-abc.json" but stored as
        // "release_v12.json". The local name has no build, so another build of the same version
        // replaces the copy.
        DownloadManifestJsonFromSources(
            "releases/v" + v + "-" + build + ".json", VerifyFile("release_v" + v + ".json"), token, false,
            nullptr, ManifestCheck(manifest, "Manifest payload of version " + v + " is invalid."));
        if (manifest) {
            // The manifest's own build id is the preferred key; the id from versions.json stands
            // in when the manifest has none.
            RememberManifest(*manifest, version, manifest->BuildId().empty() ? build : manifest->BuildId());
        }
        return manifest;
    } catch (const std::exception& failure) {
        Logger::Warning("Failed to fetch manifest for version " + v + ": " + failure.what());
        return std::nullopt;
    }
}

// Needs no versions.json, since the caller knows the build. A blank build id gives none without an
// error text. Calls are not serialised by a gate: two at once may both miss the memory cache, and
// then take turns on the file lock.
std::optional<ChunkManifest> ReleaseMetadata::GetManifestByBuild(std::int32_t version,
                                                                 std::string_view buildId,
                                                                 std::stop_token token) {
    SetLastError(std::nullopt);
    const std::string build(Trim(buildId));
    if (build.empty()) {
        return std::nullopt;
    }
    const std::string v = std::to_string(version);
    try {
        if (auto cached = CachedManifest(version, build)) {
            Logger::Debug("Manifest v" + v + " (" + build + ") from in-memory cache");
            return cached;
        }
        std::optional<ChunkManifest> manifest;
        DownloadManifestJsonFromSources(
            "releases/v" + v + "-" + build + ".json",
            VerifyFile("release_v" + v + "_" + SanitizeBuildIdForFileName(build) + ".json"), token, false,
            nullptr, ManifestCheck(manifest, "Manifest payload of version " + v + " is invalid."));
        if (manifest) {
            RememberManifest(*manifest, version, manifest->BuildId().empty() ? build : manifest->BuildId());
        }
        return manifest;
    } catch (const std::exception& failure) {
        Logger::Warning("Failed to fetch manifest for version " + v + " (" + build + "): " + failure.what());
        return std::nullopt;
    }
}

// A missing manifest gives none without a log entry, while an unreadable one is logged and then
// treated the same way.
std::optional<GameManifest> ReleaseMetadata::ReadLocalGameManifest() const {
    try {
        return ReadDocumentIfPresent<GameManifest>(context_.GameDirectory() / GameManifest::FileName,
                                                   context_.MaxDocumentBytes);
    } catch (const std::exception& failure) {
        Logger::Warning(std::string("Failed to read local game manifest: ") + failure.what());
        return std::nullopt;
    }
}

// Returns 0 when the manifest is missing or unreadable, without logging the failure.
std::int32_t ReleaseMetadata::ReadLocalGameVersion() const {
    try {
        const auto manifest = ReadDocumentIfPresent<GameManifest>(
            context_.GameDirectory() / GameManifest::FileName, context_.MaxDocumentBytes);
        return manifest ? manifest->version : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// Looks for the exact installed build first and falls back to the build versions.json lists for
// that version. The fallback can therefore return a manifest of the same version but another
// build. A version of zero or less counts as not installed.
std::optional<ChunkManifest> ReleaseMetadata::LoadInstalledManifest(std::stop_token token) {
    const std::optional<GameManifest> installed = ReadLocalGameManifest();
    if (!installed || installed->version <= 0) {
        return std::nullopt;
    }
    const std::string build(Trim(installed->BuildId()));
    if (build.empty()) {
        return GetManifest(installed->version, token);
    }
    if (auto manifest = GetManifestByBuild(installed->version, build, token)) {
        return manifest;
    }
    Logger::Warning("Installed manifest v" + std::to_string(installed->version) + " (" + build +
                    ") not found. " + "Falling back to version-only lookup.");
    return GetManifest(installed->version, token);
}

// Takes over the lookup that was started ahead, if there is one, and otherwise looks the snapshot
// up itself. Moving the future out leaves the member empty, so one caller waits for it and others
// start their own lookup. The wait lies outside the lock because the lookup needs the same mutex
// to finish. An exception from the lookup is rethrown by get, and that lookup obeys the token it
// was started with.
std::optional<InstallSnapshot> ReleaseMetadata::GetInstallSnapshot(std::stop_token token) {
    std::future<std::optional<InstallSnapshot>> ahead;
    {
        std::lock_guard lock(snapshotMutex_);
        ahead = std::move(snapshotAhead_);
    }
    return ahead.valid() ? ahead.get() : LookUpInstallSnapshot(std::move(token));
}

// Starts the lookup on its own thread unless one is already pending. The thread uses this object,
// which must therefore outlive it; DropInstallSnapshotLookedUpAhead waits for its end.
void ReleaseMetadata::LookUpInstallSnapshotAhead(std::stop_token token) {
    {
        std::lock_guard lock(snapshotMutex_);
        if (snapshotAhead_.valid()) {
            return;
        }
    }
    std::future<std::optional<InstallSnapshot>> lookup;
    try {
        lookup = std::async(std::launch::async,
                            [this, token = std::move(token)] { return LookUpInstallSnapshot(token); });
    } catch (const std::system_error&) {
        return;  // no thread to spare: the snapshot is looked up when it is asked for
    }
    // Another caller may have stored its lookup while this one was starting, so the member is
    // tested again and the surplus future moves here. A future from std::async waits in its
    // destructor. Declared before the lock, this one is destroyed after the mutex is released; the
    // other way round, the lookup could wait for the mutex while this thread waits for the lookup.
    std::future<std::optional<InstallSnapshot>> later;  // waited for outside the lock
    std::lock_guard lock(snapshotMutex_);
    if (snapshotAhead_.valid()) {
        later = std::move(lookup);
    } else {
        snapshotAhead_ = std::move(lookup);
    }
}

// Waits for a pending lookup without stopping it, so a quick return needs its token to be stopped
// first. Using wait instead of get discards an exception of the lookup. A snapshot it found stays
// in the memory cache.
void ReleaseMetadata::DropInstallSnapshotLookedUpAhead() {
    std::future<std::optional<InstallSnapshot>> ahead;
    {
        std::lock_guard lock(snapshotMutex_);
        ahead = std::move(snapshotAhead_);
    }
    if (ahead.valid()) {
        ahead.wait();
    }
}

// Looks in memory, then waits for the gate and looks again, because the previous holder may have
// just stored the snapshot. The gate is held for the whole download, the mutex only for a moment,
// so memory lookups are not held up by a transfer.
std::optional<InstallSnapshot> ReleaseMetadata::LookUpInstallSnapshot(std::stop_token token) {
    const auto cached = [this]() -> std::optional<InstallSnapshot> {
        std::lock_guard lock(snapshotMutex_);
        // A snapshot without an install id is never served from memory, so the next call asks the
        // sources again.
        if (cachedInstallSnapshot_ && !IsBlank(Json::Text(cachedInstallSnapshot_->installId))) {
            return cachedInstallSnapshot_;
        }
        return std::nullopt;
    };
    if (auto snapshot = cached()) {
        return snapshot;
    }
    std::unique_lock gate(installSnapshotGate_, std::defer_lock);
    while (!gate.try_lock_for(50ms)) {
        ThrowIfStopRequested(token);
    }
    if (auto snapshot = cached()) {
        return snapshot;
    }
    try {
        std::optional<InstallSnapshot> snapshot;
        const auto check = [&snapshot](std::string_view text) {
            // A blank document is accepted as "no snapshot": throwing would make the loop go on to
            // the other sources.
            if (IsBlank(text)) {
                return;
            }
            snapshot = P2PJsonContext::Deserialize<InstallSnapshot>(text);
            if (!snapshot) {
                throw InvalidOperationError("Install snapshot payload is invalid.");
            }
        };
        const std::optional<std::string> text = TryDownloadOptionalManifestJsonFromSources(
            InstallSnapshotPath, VerifyFile("install_current.json"), token, true, check);
        // The text has to be tested as well as the snapshot. If one source's document parsed but
        // could not be stored, and the next source answers 404 or blank, the snapshot is still
        // filled although the download ended without it.
        if (!text || IsBlank(*text) || !snapshot) {
            return std::nullopt;
        }
        {
            std::lock_guard lock(snapshotMutex_);
            cachedInstallSnapshot_ = snapshot;
        }
        Logger::Info("Install snapshot loaded: v" + std::to_string(snapshot->baseVersion) + ", " +
                     std::string(Json::Text(snapshot->installId)) + ", " +
                     std::to_string(Json::Items(snapshot->archives).size()) + " archive file(s), " +
                     ByteSizeFormatter::Format(snapshot->totalSize));
        return snapshot;
    } catch (const std::exception& failure) {
        // A stop goes on to the caller. Any other failure means working without a snapshot, so the
        // error text is cleared instead of being shown.
        if (token.stop_requested()) {
            throw;
        }
        Logger::Warning(std::string("Install snapshot is unavailable: ") + failure.what());
        SetLastError(std::nullopt);
        return std::nullopt;
    }
}

// Loads the optional list of complete archives of a release, keyed by path with forward slashes.
// None is returned when the manifest has no build id, when the index cannot be fetched, or when it
// belongs to another release.
std::optional<FullArchiveMap> ReleaseMetadata::LoadFullArchiveIndex(const ChunkManifest& manifest,
                                                                    std::stop_token token) {
    const std::string build(manifest.BuildId());
    if (IsBlank(build)) {
        return std::nullopt;
    }
    const std::string v = std::to_string(manifest.version);
    const std::string path = "releases/full-archives-v" + v + "-" + build + ".json";
    try {
        std::optional<FullArchiveIndex> index;
        const auto check = [&index](std::string_view text) {
            // A payload that reads as none passes this check and is turned down below, where the
            // index is compared with the manifest.
            index = P2PJsonContext::Deserialize<FullArchiveIndex>(text);
        };
        DownloadManifestJsonFromSources(
            path, VerifyFile("full_archives_v" + v + "_" + SanitizeBuildIdForFileName(build) + ".json"),
            token, false, nullptr, check);
        if (!index || !index->Describes(manifest)) {
            Logger::Warning("Full archive index ignored: " + path + " does not describe this release");
            return std::nullopt;
        }
        FullArchiveMap archives;
        for (const PckFullArchive& archive : Json::Items(index->archives)) {
            if (IsBlank(Json::Text(archive.path))) {
                continue;
            }
            std::string key(Json::Text(archive.path));
            // "data\a.pck" becomes the key "data/a.pck", so both spellings meet in one entry. The
            // path inside the stored archive record keeps its original form.
            std::replace(key.begin(), key.end(), '\\', '/');
            // A later entry of the same path replaces the earlier one, whatever its case.
            archives.erase(key);
            archives.emplace(std::move(key), archive);
        }
        Logger::Info("Full archive index: " + std::to_string(archives.size()) + " archives for v" + v + " (" +
                     build + ")");
        return archives;
    } catch (const std::exception& failure) {
        if (token.stop_requested()) {
            throw;
        }
        Logger::Info("Full archive index unavailable (" + path + "): " + failure.what());
        return std::nullopt;
    }
}

// An unreadable file gives none instead of an error, so that the caller can go on to its next
// candidate.
std::optional<ChunkManifest> ReleaseMetadata::TryReadQuickCheckManifest(const fs::path& file) const {
    try {
        return ReadDocumentIfPresent<ChunkManifest>(file, context_.MaxDocumentBytes);
    } catch (const std::exception& failure) {
        Logger::Warning("QuickCheck: failed to read cached manifest " + file.filename().string() + ": " +
                        failure.what());
        return std::nullopt;
    }
}

// Finds a stored manifest for the installed release without any network access. Candidates go from
// the most specific name to the most general: version 12 with build "a:b" tries
// "release_v12_a_b.json", then "release_v12.json", then "release_current.json". Unlike VerifyFile,
// this does not create the folder.
std::optional<ChunkManifest> ReleaseMetadata::TryLoadQuickCheckManifest(const GameManifest& installed) const {
    const std::string v = std::to_string(installed.version);
    const std::string build(Trim(installed.BuildId()));
    const fs::path folder = context_.VerifyDirectory();
    std::vector<std::string> candidates;
    if (!build.empty()) {
        candidates.push_back("release_v" + v + "_" + SanitizeBuildIdForFileName(build) + ".json");
    }
    candidates.push_back("release_v" + v + ".json");
    candidates.push_back("release_current.json");
    const std::string installedBuild = build.empty() ? "no-build-id" : build;
    for (const std::string& name : candidates) {
        std::optional<ChunkManifest> manifest = TryReadQuickCheckManifest(folder / name);
        if (!manifest) {
            continue;
        }
        // The content decides, not the name, since "release_v12.json" may hold another build and
        // "release_current.json" another version. Without an installed build id the version alone
        // has to match.
        if (manifest->version == installed.version &&
            (build.empty() || EqualsIgnoringAsciiCase(manifest->BuildId(), build))) {
            return manifest;
        }
        const std::string_view cachedBuild = manifest->BuildId();
        Logger::Debug("QuickCheck: cached manifest ignored: " + name + " is v" +
                      std::to_string(manifest->version) + " (" +
                      std::string(cachedBuild.empty() ? "no-build-id" : cachedBuild) + "), " +
                      "installed is v" + v + " (" + installedBuild + ")");
    }
    Logger::Debug("QuickCheck skipped: no cached manifest for installed v" + v + " (" + installedBuild + ")");
    return std::nullopt;
}

}  // namespace QuendaLauncher
