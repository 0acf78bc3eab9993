// Parallel segmented downloads of DownloadService: one large file fetched as several byte
// ranges at once, each into a part file that survives an interrupted run, joined at the end.

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadFileWriter.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Files below 32 MiB are not split. At 16 MiB for each segment, the smallest file that qualifies
// gives exactly two.
constexpr std::int64_t MinimumParallelBytes = 33'554'432;
constexpr std::int64_t BytesPerSegment = 16'777'216;
constexpr std::int64_t MinimumSegmentBytesPerSecond = 16'384;

std::filesystem::path PartsValidatorPath(const std::filesystem::path& destination) {
    std::filesystem::path path = destination;
    path += ".part.validator";
    return path;
}

// Where the parts are joined before the whole file is moved to the destination.
std::filesystem::path JoinPath(const std::filesystem::path& destination) {
    std::filesystem::path path = destination;
    path += ".part.join";
    return path;
}

}  // namespace

// Shared by reference between the segment threads. Downloaded is the one member they change, hence
// the atomic; the others must be set before the first thread starts.
struct DownloadService::ParallelRun {
    std::string Url;
    int SegmentCount = 0;
    std::int64_t Total = 0;
    IProgress<DownloadProgress>* Progress = nullptr;
    std::chrono::steady_clock::time_point Started;
    // Bytes already on disk when the run began. They count towards progress but are subtracted
    // wherever a speed is worked out.
    std::int64_t Resumed = 0;
    std::atomic<std::int64_t> Downloaded{0};
    std::optional<std::string> Validator;
    std::stop_token Token;
};

// Returns true once the destination is whole. A false from the checks before the transfer leaves
// existing parts alone, while a false after a failed transfer follows the removal of destination,
// join file, parts and record. Cancellation by the caller is thrown instead.
bool DownloadService::TryDownloadFileInParallel(const std::string& url,
                                                const std::filesystem::path& destination,
                                                std::int64_t totalSize, int segmentCount,
                                                IProgress<DownloadProgress>* progress,
                                                std::stop_token token) {
    if (totalSize < MinimumParallelBytes || segmentCount < 2) {
        return false;
    }
    // One segment for each 16 MiB begun, at least two and no more than the caller allows:
    // 40,000,000 bytes with a limit of 8 give 3 segments.
    const int n = static_cast<int>(std::min<std::int64_t>(
        segmentCount, std::max<std::int64_t>(2, (totalSize + BytesPerSegment - 1) / BytesPerSegment)));
    ParallelRun run;
    run.Url = url;
    run.SegmentCount = n;
    run.Total = totalSize;
    run.Progress = progress;
    run.Token = token;
    if (!SupportsRangeDownload(url, totalSize, run.Validator, token)) {
        return false;
    }
    if (destination.has_parent_path()) {
        Platform::CreateDirectories(destination.parent_path());
    }
    // Rounded up so that n segments cover the total; the last one is cut to fit. For 40,000,000
    // bytes in 3 segments the size is 13,333,334, and the ranges are 0-13333333, 13333334-26666667
    // and 26666668-39999999. Ends are inclusive, as in a Range header.
    const std::int64_t size = (totalSize + n - 1) / n;
    std::vector<DownloadSegment> segments;
    for (int i = 0; i < n; ++i) {
        const std::int64_t start = i * size;
        segments.push_back(
            {i, start, std::min(start + size - 1, totalSize - 1), GetPartPath(destination, i)});
    }
    const std::string fileName = destination.filename().string();
    const std::filesystem::path validatorPath = PartsValidatorPath(destination);
    try {
        // From here on an older file at the destination is given up, even if the download then
        // fails.
        TryDeleteFile(destination);
        TryDeleteFile(JoinPath(destination));
        // Parts of an object that has changed since they were written, or of another split of
        // it, cannot be continued.
        const std::string record = PartsRecord(totalSize, n, run.Validator);
        if (const auto recorded = ReadValidator(validatorPath); recorded != record) {
            DeletePartFiles(segments);
            // An earlier run may have used more segments than this one. If it had 8 and this one
            // has 3, DeletePartFiles covers parts 0 to 2 and this loop parts 3 to 7.
            for (int i = n; i < RecordedSegmentCount(recorded); ++i) {
                TryDeleteFile(GetPartPath(destination, i));
            }
        }
        // Written before any range is fetched, so that parts left by an interrupted run can be
        // matched to their object and split.
        WriteValidator(validatorPath, record);

        run.Started = clock_.SteadyNow();
        // Must run before the threads start: the count also discards oversized parts, and the
        // threads append to these same files.
        for (const auto& segment : segments) {
            run.Resumed += GetCompletedPartBytes(segment);
        }
        run.Downloaded = run.Resumed;
        Logger::Info(
            fmt::format("Parallel download started: {} ({}, {} segments{})", fileName,
                        ByteSizeFormatter::Format(totalSize), n,
                        run.Resumed > 0 ? ", resumed from " + ByteSizeFormatter::Format(run.Resumed) : ""));

        // Every segment runs at once on its own thread; a failed one lets the others finish.
        std::mutex failureMutex;
        std::exception_ptr firstFailure;
        {
            // Leaving this block destroys the vector, and each jthread joins in its destructor.
            // That is why the lambda may refer to locals, and why firstFailure can be read
            // afterwards without the lock. The segment is copied because the loop variable does
            // not outlive its pass.
            std::vector<std::jthread> workers;
            for (const auto& segment : segments) {
                workers.emplace_back([&, segment] {
                    try {
                        DownloadRangePart(run, segment);
                    } catch (...) {
                        std::lock_guard lock(failureMutex);
                        if (!firstFailure) {
                            firstFailure = std::current_exception();
                        }
                    }
                });
            }
        }
        if (firstFailure) {
            std::rethrow_exception(firstFailure);
        }

        CombineParallelDownloadParts(destination, segments, token);
        const std::int64_t length = static_cast<std::int64_t>(Platform::FileSize(destination).value_or(0));
        if (length != totalSize) {
            throw IoError(
                fmt::format("Parallel download size mismatch: expected {}, got {}", totalSize, length));
        }
        TryDeleteFile(validatorPath);
        const double seconds = SecondsSince(clock_, run.Started);
        // Counts what this run fetched: 40,000,000 bytes with 10,000,000 resumed, done in 10
        // seconds, is 3,000,000 per second.
        const auto speed = seconds > 0 ? static_cast<std::int64_t>((totalSize - run.Resumed) / seconds) : 0;
        Logger::Info(fmt::format("Parallel download complete: {} ({} in {:.1f}s, {}/s)", fileName,
                                 ByteSizeFormatter::Format(totalSize), seconds,
                                 ByteSizeFormatter::Format(speed)));
        return true;
    } catch (const std::exception& failure) {
        // Only the caller's own cancellation keeps the parts for the next run; a time-out
        // that reached here is a failure like any other.
        if (token.stop_requested() && dynamic_cast<const CancelledError*>(&failure) != nullptr) {
            throw;
        }
        Logger::Warning("Parallel download failed for " + HttpDownloadRequest::Describe(url, "download", 1) +
                        ": " + FailureTypeName(failure));
    }
    // The destination can exist here when the size check failed after the join, so it is removed
    // along with the working files.
    TryDeleteFile(destination);
    TryDeleteFile(JoinPath(destination));
    DeletePartFiles(segments);
    TryDeleteFile(validatorPath);
    return false;
}

// Asks for a single byte and accepts nothing but a 206 whose Content-Range fits the expected
// total. A failed probe means no parallel download rather than an error, and validator is set only
// when the probe succeeds.
bool DownloadService::SupportsRangeDownload(const std::string& url, std::int64_t total,
                                            std::optional<std::string>& validator, std::stop_token token) {
    const std::string description = HttpDownloadRequest::Describe(url, "download", 1);
    try {
        HttpClient& client = LiveClient();
        HttpRequest request = NewRequest(url);
        request.Headers.Add("Range", "bytes=0-0");
        // Offsets must refer to the stored bytes; a compressed reply would have different lengths
        // and positions.
        request.Headers.Add("Accept-Encoding", "identity");
        const auto response = HttpDownloadRequest::Send(client, request, "range_probe", 1, token);
        if (response->Status != 206) {
            Logger::Debug("Parallel download unavailable, server ignored byte range: " + description + " (" +
                          HttpStatusName(response->Status) + ")");
            return false;
        }
        ValidateContentRange(*response, 0, 0, total);
        validator = RangeValidatorOf(*response);
        return true;
    } catch (const std::exception& failure) {
        // Whatever the failure was, a requested stop is reported as cancellation, so that it is
        // not mistaken for a server without range support.
        if (token.stop_requested()) {
            throw CancelledError();
        }
        Logger::Debug("Parallel download range probe failed for " + description + ": " +
                      FailureTypeName(failure));
        return false;
    }
}

// Fetches one segment on its own thread, with a pass of the loop for each attempt. The part file's
// length is the record of progress: each attempt asks for the bytes after it, so what an earlier
// attempt or run wrote is not fetched again.
void DownloadService::DownloadRangePart(ParallelRun& run, const DownloadSegment& segment) {
    // A run has two segments at least; each keeps its share of the single-stream floor.
    const std::int64_t minimum =
        std::max(MinimumSegmentBytesPerSecond, MinimumBytesPerSecond / run.SegmentCount);
    const std::string partName = segment.PartPath.filename().string();
    std::vector<char> buffer(ReadBufferBytes);
    for (int attempt = 1;;) {
        std::int64_t position = segment.Start + GetCompletedPartBytes(segment);
        const std::int64_t mark = position;
        // A full part puts position at End + 1. Without this return the request would ask for a
        // range that starts after its end.
        if (position > segment.End) {
            return;
        }
        try {
            HttpClient& client = SegmentClient(segment.Index);
            HttpRequest request = NewRequest(run.Url);
            request.Headers.Add("Range", fmt::format("bytes={}-{}", position, segment.End));
            request.Headers.Add("Accept-Encoding", "identity");
            // With If-Range the server sends the range only while the object is unchanged, and
            // otherwise the whole object with status 200, which the check below rejects.
            if (run.Validator) {
                request.Headers.Add("If-Range", *run.Validator);
            }
            const auto response =
                HttpDownloadRequest::Send(client, request, "download_range", attempt, run.Token);
            // The inner block tags failures while the response is still in scope; the outer one
            // decides on retries after response and writer have been destroyed.
            try {
                // A 200 would deliver the file from byte 0, and adding that to the part would
                // corrupt it.
                if (response->Status != 206) {
                    throw IoError("Server did not return a byte range (" + HttpStatusName(response->Status) +
                                  ")");
                }
                ValidateContentRange(*response, position, segment.End, run.Total);
                // Catches a server that ignores If-Range and sends a range of a changed object.
                if (run.Validator && ContradictsValidator(*response, *run.Validator)) {
                    throw IoError("Range " + std::to_string(segment.Index) +
                                  " comes from another version of the object.");
                }
                DownloadFileWriter part(segment.PartPath, true);
                TransferWindow window = StartTransferWindow();
                for (;;) {
                    const std::size_t count =
                        ReadTransfer(*response->Body, buffer, window, minimum, run.Token);
                    // Zero marks the end of the body. The part is complete only if position has
                    // passed End; a shorter body is a failure that may be retried from the bytes
                    // already written.
                    if (count == 0) {
                        if (position <= segment.End) {
                            throw IoError(fmt::format("Range {} ended early at {}/{} bytes", segment.Index,
                                                      position - segment.Start, segment.Length()));
                        }
                        part.Close();
                        return;
                    }
                    // Checked before writing, so surplus bytes do not reach the part file. With
                    // End at 99 and position at 90, 10 bytes fit and 11 fail.
                    if (segment.End - position + 1 < static_cast<std::int64_t>(count)) {
                        throw IoError(fmt::format("Range {} exceeds its requested boundary.", segment.Index));
                    }
                    part.Write(std::span<const char>(buffer.data(), count));
                    position += static_cast<std::int64_t>(count);
                    // fetch_add returns the old value, so the count is added again to get the
                    // total as of this block. Segment threads report concurrently, so totals can
                    // reach Progress out of order.
                    const std::int64_t downloaded =
                        run.Downloaded.fetch_add(static_cast<std::int64_t>(count)) +
                        static_cast<std::int64_t>(count);
                    if (run.Progress != nullptr) {
                        const double seconds = SecondsSince(clock_, run.Started);
                        run.Progress->Report(
                            {partName, downloaded, run.Total,
                             seconds > 0 ? std::max<std::int64_t>(0, downloaded - run.Resumed) / seconds
                                         : 0.0});
                    }
                }
            } catch (LauncherError& failure) {
                HttpDownloadRequest::TagException(failure, *response, "download_range", attempt);
                throw;
            }
        } catch (const std::exception& failure) {
            if (!ShouldRetry(failure, attempt, run.Token)) {
                throw;
            }
            // Measured from the file on disk against where this attempt began. An attempt that
            // gained at least ProgressResetBytes sets the counter back to 1, so a long transfer
            // over an unsteady connection does not use up its retries while it still moves
            // forward.
            const bool advanced = segment.Start + GetCompletedPartBytes(segment) >= mark + ProgressResetBytes;
            WaitBeforeRetry(attempt,
                            fmt::format("for range {} {}-{}", segment.Index, segment.Start, segment.End),
                            failure, run.Token);
            attempt = advanced ? 1 : attempt + 1;
        }
    }
}

// More than a query: a part longer than its segment cannot belong to it, so it is deleted and
// counts as empty. A missing part is 0 as well, and one of exactly the segment's length is
// complete.
std::int64_t DownloadService::GetCompletedPartBytes(const DownloadSegment& segment) {
    const auto length = Platform::FileSize(segment.PartPath);
    if (!length) {
        return 0;
    }
    if (static_cast<std::int64_t>(*length) <= segment.Length()) {
        return static_cast<std::int64_t>(*length);
    }
    Logger::Warning(fmt::format("Discarding oversized parallel download part {}: {} > {}",
                                segment.PartPath.filename().string(), *length, segment.Length()));
    TryDeleteFile(segment.PartPath);
    return 0;
}

// Appends in the order of the list, which must therefore be sorted by start offset. On failure the
// join file stays behind; the caller removes it, or the next run does after a cancellation.
void DownloadService::CombineParallelDownloadParts(const std::filesystem::path& destination,
                                                   const std::vector<DownloadSegment>& segments,
                                                   std::stop_token token) {
    // A run stopped while joining must not leave a destination that holds only some parts: the
    // destination appears whole, by a rename, or not at all.
    const std::filesystem::path joined = JoinPath(destination);
    DownloadFileWriter file(joined, false);
    for (const auto& segment : segments) {
        ThrowIfStopRequested(token);
        // A missing part counts as 0 bytes and so fails the comparison.
        const auto length = static_cast<std::int64_t>(Platform::FileSize(segment.PartPath).value_or(0));
        if (length != segment.Length()) {
            throw IoError(fmt::format("Parallel download part size mismatch: {} expected {}, got {}",
                                      segment.PartPath.filename().string(), segment.Length(), length));
        }
        file.AppendFile(segment.PartPath, token);
    }
    // The joined file is complete on disk before the parts it came from go.
    file.Close();
    Platform::ReplaceFile(joined, destination);
    // Last on purpose: if the run stops before this, the parts still match their record and the
    // next run can join them again without fetching anything.
    DeletePartFiles(segments);
}

// Covers just the split it is given; parts numbered beyond it are left for the caller.
void DownloadService::DeletePartFiles(const std::vector<DownloadSegment>& segments) {
    for (const auto& segment : segments) {
        TryDeleteFile(segment.PartPath);
    }
}

}  // namespace QuendaLauncher
