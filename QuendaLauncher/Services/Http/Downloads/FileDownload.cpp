// Single-stream file downloads of DownloadService: resume in place, checks of every length the
// server announces, the throughput guard, and the check of a partial-content answer.

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadFileWriter.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"
#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Downloads one URL into one file over a single stream and repeats failed attempts. DownloadFile
// owns the retry loop and hands each attempt to DownloadFileAttempt, which measures what the file
// already holds, asks for the rest, checks the answer's headers and then copies the body through
// ReadTransfer. The length of the destination file is the only record of progress between
// attempts, and the validator file beside it ties those bytes to their object until the download
// is complete. A missing file counts as length 0, so a first download and a resume take the same
// path.
std::int64_t LengthOf(const std::filesystem::path& path) {
    return static_cast<std::int64_t>(Platform::FileSize(path).value_or(0));
}

}  // namespace

// The window is judged only when bytes have just arrived: silence is left to the idle time-out,
// and the end of the body returns 0 without a check, so a short last window cannot fail a finished
// transfer. With the default window of 15 s and a minimum of 262144 bytes per second, 3,000,000
// bytes in 15 s make 200,000 per second and fail.
std::size_t DownloadService::ReadTransfer(IHttpBodyStream& stream, std::span<char> buffer,
                                          TransferWindow& window, std::int64_t minimumBytesPerSecond,
                                          std::stop_token token) {
    const std::size_t count = ReadWithIdleTimeout(stream, buffer, std::move(token));
    if (count > 0) {
        window.bytes_ += static_cast<std::int64_t>(count);
        const auto now = clock_.SteadyNow();
        const auto elapsed = now - window.started_;
        if (elapsed >= options_.ThroughputWindow) {
            // Divides by the time that really passed, since the read that closes a window may end
            // well after its nominal length.
            const double rate = window.bytes_ / std::chrono::duration<double>(elapsed).count();
            if (static_cast<double>(minimumBytesPerSecond) > rate) {
                throw IoError(fmt::format(
                    "Transfer remained below {} KiB/s for {} seconds.", minimumBytesPerSecond / 1024,
                    std::chrono::duration_cast<std::chrono::seconds>(options_.ThroughputWindow).count()));
            }
            // Windows follow one another without overlap, so a fast start cannot hide a later
            // stall.
            window = TransferWindow(now);
        }
    }
    return count;
}

// For first 1000, last 4999 and total 5000, a declared Content-Length must be 4000. A missing
// Content-Length is accepted, but one that is declared and yields no number fails.
void DownloadService::ValidateContentRange(const HttpResponse& response, std::int64_t first,
                                           std::int64_t last, std::int64_t total) {
    const auto header = response.Headers.Get("Content-Range");
    const ContentRange range = header ? ContentRange::Parse(*header) : ContentRange{};
    const bool lengthDeclared = response.Headers.Contains("Content-Length");
    const auto length = response.ContentLength();
    if (range.Valid && range.Start == first && range.End == last && range.Length == total &&
        (!lengthDeclared || (length && *length == last - first + 1))) {
        return;
    }
    throw IoError(fmt::format("Invalid Content-Range; expected bytes {}-{}/{}.", first, last, total));
}

void DownloadService::DownloadFile(const std::string& url, const std::filesystem::path& destination,
                                   IProgress<DownloadProgress>* progress, std::stop_token token,
                                   bool resume) {
    bool resumeAllowed = resume;
    // The loop keeps its own count because WithRetry can only count upwards, while progress here
    // may set it back to 1.
    for (int attempt = 1;;) {
        // Measured before the attempt, which may empty the file. If 5 MiB are replaced by 3 MiB of
        // a fresh start, the file has not advanced and the attempt still counts.
        const std::int64_t startLength = LengthOf(destination);
        bool openedFile = false;
        try {
            DownloadFileAttempt(url, destination, progress, token, resumeAllowed, attempt, openedFile);
            return;
        } catch (const std::exception& failure) {
            if (!ShouldRetry(failure, attempt, token)) {
                throw;
            }
            // A download that still advanced 1 MiB is not failing for good: count afresh.
            const bool advanced = resumeAllowed && LengthOf(destination) >= startLength + ProgressResetBytes;
            WaitBeforeRetry(attempt, "for " + HttpDownloadRequest::Describe(url, "download", 1), failure,
                            token);
            // Later attempts continue what this call wrote; a file it never opened still holds
            // the data the caller chose not to continue.
            resumeAllowed = resumeAllowed || openedFile;
            // Going back to 1 also brings back the shortest wait before the next retry.
            attempt = advanced ? 1 : attempt + 1;
        }
    }
}

void DownloadService::DownloadFileAttempt(const std::string& url, const std::filesystem::path& destination,
                                          IProgress<DownloadProgress>* progress, std::stop_token token,
                                          bool resumeAllowed, int attempt, bool& openedFile) {
    if (destination.has_parent_path()) {
        Platform::CreateDirectories(destination.parent_path());
    }
    const std::filesystem::path validatorPath = GetValidatorPath(destination);
    std::int64_t resumeOffset = resumeAllowed ? LengthOf(destination) : 0;
    // A validator without partial data describes nothing, so it is read only when there are bytes
    // to continue.
    const auto recorded = resumeOffset >= 1 ? ReadValidator(validatorPath) : std::nullopt;
    const std::string description = HttpDownloadRequest::Describe(url, "download", 1);

    HttpClient& client = LiveClient();
    HttpRequest request = NewRequest(url);
    // Offsets and lengths here count bytes of the file itself; a compressed body would have other
    // ones.
    request.Headers.Add("Accept-Encoding", "identity");
    if (resumeOffset >= 1) {
        request.Headers.Add("Range", fmt::format("bytes={}-", resumeOffset));
        if (recorded) {
            // The server sends the range only while the object is the one the partial data
            // came from; otherwise it sends the whole new object.
            request.Headers.Add("If-Range", *recorded);
        }
    }
    // Sent outside the try block, because the handler below needs a response to tag the failure
    // with.
    const auto response = HttpDownloadRequest::Send(client, request, "download_file", attempt, token);
    try {
        // A file that is already whole asks for a range beyond the end: with 5000 bytes held,
        // "bytes=5000-" cannot be served, and a stated total of 5000 means that nothing is left to
        // fetch. Any other 416 goes on to the status check.
        if (resumeOffset >= 1 && response->Status == 416) {
            const auto range = response->Headers.Get("Content-Range");
            if (range && ContentRange::Parse(*range).Length == resumeOffset) {
                TryDeleteFile(validatorPath);
                return;
            }
        }
        HttpDownloadRequest::EnsureSuccess(*response, "download_file", attempt);
        // Without a 206 the body begins at byte 0, so the offset is dropped and the file is not
        // opened for continuation.
        if (resumeOffset >= 1 && response->Status != 206) {
            Logger::Debug("Server doesn't support Range, restarting download: " + description);
            resumeOffset = 0;
        }
        const auto announced = response->ContentLength();
        // Content-Length counts only the bytes of this answer: 4000 announced after an offset of
        // 1000 gives 5000. An absent or zero length leaves -1, which turns the length checks off.
        std::int64_t expected = announced && *announced >= 1 ? *announced + resumeOffset : -1;
        if (response->Status == 206) {
            const auto range = response->Headers.Get("Content-Range");
            const std::int64_t length = range ? ContentRange::Parse(*range).Length : -1;
            if (length < 1) {
                throw IoError("Range response is missing its total length.");
            }
            // The range must start exactly where the file ends and reach the object's last byte,
            // or the appended data would leave a gap or an overlap.
            ValidateContentRange(*response, resumeOffset, length - 1, length);
            expected = length;
            if (recorded && ContradictsValidator(*response, *recorded)) {
                // A server that ignored If-Range: the partial data belongs to another object.
                DownloadFileWriter(destination, false).Close();
                TryDeleteFile(validatorPath);
                throw IoError("The object changed since its partial download; restarting from zero.");
            }
        }
        DownloadFileWriter file(destination, resumeOffset >= 1);
        // Set only after the open succeeded; if it throws, older data is not mistaken for this
        // call's.
        openedFile = true;
        // What ties the file's data to its object, recorded once older data of another object
        // is gone from the file and before any new data is in it.
        if (resumeOffset == 0 || !recorded) {
            WriteValidator(validatorPath, RangeValidatorOf(*response));
        }
        Logger::Debug("Downloading file: " + description + " (" +
                      (expected >= 1 ? ByteSizeFormatter::Format(expected) : std::string("unknown size")) +
                      ")");
        if (resumeOffset >= 1) {
            Logger::Debug("Resuming download from " + ByteSizeFormatter::Format(resumeOffset) + ": " +
                          description);
        }
        const std::string fileName = destination.filename().string();
        std::int64_t received = 0;
        const auto started = clock_.SteadyNow();
        TransferWindow window = StartTransferWindow();
        std::vector<char> buffer(ReadBufferBytes);
        for (;;) {
            const std::size_t count =
                response->Body ? ReadTransfer(*response->Body, buffer, window, MinimumBytesPerSecond, token)
                               : 0;
            const double seconds = SecondsSince(clock_, started);
            // A read of 0 ends the body, and an answer without a body ends at once. A known length
            // must then be met exactly; the bytes so far stay in the file for the next attempt.
            if (count == 0) {
                if (expected >= 0 && resumeOffset + received != expected) {
                    throw IoError(
                        fmt::format("File ended early: {}/{} bytes.", resumeOffset + received, expected));
                }
                const auto speed = seconds > 0 ? static_cast<std::int64_t>(received / seconds) : 0;
                Logger::Debug(fmt::format("Downloaded {} in {:.1f}s ({}/s): {}",
                                          ByteSizeFormatter::Format(received), seconds,
                                          ByteSizeFormatter::Format(speed), fileName));
                // Closed before the validator goes, so that a failing close leaves the record in
                // place for a resume.
                file.Close();
                TryDeleteFile(validatorPath);
                return;
            }
            // Checked before the write, so surplus bytes never reach the file: with 5000 expected,
            // offset 1000 and 3900 received, a piece of 200 exceeds the 100 left.
            if (expected >= 0 && expected - resumeOffset - received < static_cast<std::int64_t>(count)) {
                throw IoError("Response exceeds the requested file length.");
            }
            file.Write(std::span<const char>(buffer.data(), count));
            received += static_cast<std::int64_t>(count);
            if (progress != nullptr) {
                // The position includes the resumed bytes, while the speed counts only what this
                // attempt received.
                progress->Report(
                    {fileName, resumeOffset + received, expected, seconds > 0 ? received / seconds : 0.0});
            }
        }
    } catch (LauncherError& failure) {
        HttpDownloadRequest::TagException(failure, *response, "download_file", attempt);
        throw;
    }
}

}  // namespace QuendaLauncher
