/*
 * Delivers a primary body read by read and, when a read fails at the network level, carries on
 * with a body from the mirror. The constructor records the position, length and validators of the
 * first response and decides from them whether a partly delivered body may be resumed. Read counts
 * the delivered bytes, and ContinueFromMirror uses that count to ask for the rest and to check the
 * answer. Once onMirror_ is set, reads go directly to the mirror's body, without a watchdog or a
 * further fallback.
 */
#include "QuendaLauncher/Services/Http/Origin/ResumingStream.h"

#include <curl/curl.h>

#include <charconv>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"

namespace QuendaLauncher {

namespace {

// The whole trimmed text must be one non-negative decimal number: "12a", "-5", an empty text and a
// value beyond 64 bits all give nothing.
std::optional<std::int64_t> ParseNumber(std::string_view text) {
    text = Trim(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    // curl_getdate needs a terminated string, which a string_view does not promise, hence the
    // copy. It reports failure as -1.
    const time_t time = curl_getdate(std::string(text).c_str(), nullptr);
    return time == -1 ? std::nullopt : std::optional<std::int64_t>(time);
}

ContentRange ContentRange::Parse(std::string_view text) {
    ContentRange range;
    text = Trim(text);
    if (!StartsWithIgnoringAsciiCase(text, "bytes ")) {
        return range;
    }
    text = Trim(text.substr(6));
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return range;
    }
    const std::string_view span = Trim(text.substr(0, slash));
    const std::string_view length = Trim(text.substr(slash + 1));
    if (length != "*") {
        const auto value = ParseNumber(length);
        if (!value) {
            return range;
        }
        range.Length = *value;
    }
    if (span != "*") {
        const auto dash = span.find('-');
        if (dash == std::string_view::npos) {
            return range;
        }
        const auto start = ParseNumber(span.substr(0, dash));
        const auto end = ParseNumber(span.substr(dash + 1));
        if (!start || !end) {
            return range;
        }
        range.Start = *start;
        range.End = *end;
    }
    range.Valid = true;
    return range;
}

namespace {

// Maps an absent value to -1, the mark ContentRange uses, so that the two can be compared
// directly.
std::int64_t OrAbsent(const std::optional<std::int64_t>& value) {
    return value ? *value : -1;
}

ContentRange RangeOf(const HttpResponse& response) {
    const auto header = response.Headers.Get("Content-Range");
    return header ? ContentRange::Parse(*header) : ContentRange{};
}

}  // namespace

ResumingStream::ResumingStream(OriginState& state, std::unique_ptr<IHttpBodyStream> inner,
                               const HttpResponse& first, const std::string& method, bool singleRange,
                               std::int64_t generation, std::chrono::steady_clock::time_point start,
                               MirrorRequest mirrorRequest)
    : state_(state),
      inner_(std::move(inner)),
      mirrorRequest_(std::move(mirrorRequest)),
      generation_(generation),
      start_(start) {
    entityTag_ = first.Headers.Get("ETag");
    lastModified_ = first.Headers.Get("Last-Modified");
    if (lastModified_) {
        lastModifiedTime_ = ParseHttpDate(*lastModified_);
    }
    contentLength_ = first.ContentLength();
    const bool hasRange = first.Headers.Contains("Content-Range");
    const ContentRange range = RangeOf(first);
    // A 206 with "bytes 500-999/2000" gives base 500, total 2000 and last index 999. A 200 with
    // Content-Length 2000 and no range gives base 0, total 2000 and last index 1999.
    if (range.Start >= 0) {
        baseOffset_ = range.Start;
    }
    if (range.Valid) {
        totalLength_ = range.Length >= 0 ? std::optional(range.Length) : std::nullopt;
    } else {
        totalLength_ = contentLength_;
    }
    if (range.End >= 0) {
        lastIndex_ = range.End;
    } else if (totalLength_) {
        lastIndex_ = *totalLength_ - 1;
    }

    bool rangeOk = false;
    if (first.Status == 200 && !hasRange) {
        rangeOk = true;
    } else if (first.Status == 206 && range.Start >= 0 && range.End >= 0 && range.Length >= 0) {
        // The span must agree with the body's length: for 500-999 that is 999 - 500 + 1 = 500
        // bytes. An absent Content-Length becomes -1 and fails the comparison.
        rangeOk = range.End >= range.Start && range.End < range.Length &&
                  range.End - range.Start + 1 == OrAbsent(contentLength_);
    }
    // A weak tag does not promise identical bytes, so without a strong one a parseable
    // Last-Modified is required.
    const bool strongTag = entityTag_ && !entityTag_->starts_with("W/");
    resumable_ = singleRange && EqualsIgnoringAsciiCase(method, "GET") && contentLength_ && totalLength_ &&
                 rangeOk && (strongTag || lastModifiedTime_) && !first.Headers.Contains("Content-Encoding");
}

ResumingStream::~ResumingStream() = default;

std::size_t ResumingStream::Read(std::span<char> buffer, std::stop_token token) {
    // Must come before the read: a count of 0 is taken below as the end of the body and would
    // report the primary as working.
    if (buffer.empty()) {
        return 0;
    }
    if (!inner_) {
        // The primary body was given up and the mirror did not take over: nothing to read.
        throw IoError("The response body cannot be read after its mirror continuation failed.");
    }
    if (onMirror_) {
        return inner_->Read(buffer, token);
    }
    // Each read has its own watchdog, so the time a reader spends between reads is not counted.
    // The connection is marked as made because the response headers have already arrived.
    const auto transfer = TarneskOrigin::Transfer::Create(state_);
    struct DisposeAtEnd {
        TarneskOrigin::Transfer& Transfer;
        ~DisposeAtEnd() { Transfer.Dispose(); }
    } disposeAtEnd{*transfer};
    transfer->SetConnected(true);
    transfer->SetReceivingBody(true);
    transfer->Arm();
    // The process may have gone over to the mirror while this primary body was still being read.
    if (state_.IsMirrorActive()) {
        transfer->ShortenAfterSwitch();
    }
    LinkedStopSource linked(token, transfer->Token());
    std::exception_ptr failure;
    try {
        const std::size_t count = inner_->Read(buffer, linked.Token());
        delivered_ += static_cast<std::int64_t>(count);
        // A reader that stops at the declared length never makes the read that returns 0, so
        // reaching the length counts as the end too.
        if (count == 0 || (contentLength_ && delivered_ == *contentLength_)) {
            state_.RevertToPrimary(generation_, start_);
        }
        return count;
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation counts as a stall only if this read's watchdog raised it. The caller's stop
    // and failures outside the network path are rethrown unchanged.
    const bool watchdog = TarneskOrigin::IsCancellation(failure) && transfer->IsCancelled();
    if (token.stop_requested() || !(TarneskOrigin::IsConnectFailure(failure) || watchdog)) {
        std::rethrow_exception(failure);
    }
    const std::string stage = watchdog ? "stall" : TarneskOrigin::GetConnectFailureStage(failure);
    state_.SwitchToMirror(stage, transfer->LastActivity(), generation_);
    return ContinueFromMirror(buffer, failure, token);
}

std::size_t ResumingStream::ContinueFromMirror(std::span<char> buffer, const std::exception_ptr& failure,
                                               std::stop_token token) {
    ThrowIfStopRequested(token);
    // Bytes already handed out cannot be taken back, so without proof of the same object the read
    // fails, with the original failure attached. Nothing delivered means nothing to match, and
    // resumable_ is not consulted.
    if (delivered_ > 0 && !resumable_) {
        throw IoError("Origin download interrupted; retry through the selected mirror.", failure);
    }
    // The primary body is released before the mirror is asked. If the request or a check below
    // throws, inner_ stays null and later reads end in the IoError in Read.
    inner_.reset();
    // With base 500 and 200 bytes delivered, the mirror is asked to start at byte 700.
    auto response =
        mirrorRequest_(delivered_ > 0 ? std::optional(baseOffset_ + delivered_) : std::nullopt, token);
    if (delivered_ > 0) {
        const ContentRange range = RangeOf(*response);
        // Continuing that example with a Content-Length of 500, the mirror must announce 300 bytes
        // as "bytes 700-999/2000".
        const std::int64_t expectedLength = contentLength_ ? *contentLength_ - delivered_ : -1;
        const auto tag = response->Headers.Get("ETag");
        const auto modified = response->Headers.Get("Last-Modified");
        const std::int64_t modifiedTime = modified ? OrAbsent(ParseHttpDate(*modified)) : -1;
        // Tags must be equal as text, while dates are compared as instants, so a different
        // spelling of the same time still matches. A validator that the primary did not send is
        // not required of the mirror.
        const bool matches =
            response->Status == 206 && range.Valid && range.Start == baseOffset_ + delivered_ &&
            range.Length == OrAbsent(totalLength_) && range.End == OrAbsent(lastIndex_) &&
            OrAbsent(response->ContentLength()) == expectedLength && (!entityTag_ || tag == entityTag_) &&
            (!lastModified_ || modifiedTime == OrAbsent(lastModifiedTime_));
        if (!matches) {
            response.reset();
            throw IoError("Mirror object does not match the interrupted response.");
        }
    } else {
        // The status first: an error page has a length of its own, and its status is what
        // the caller's retry rules need.
        if (!response->IsSuccessStatus()) {
            const int status = response->Status;
            response.reset();
            throw HttpError("Mirror request failed.", status);
        }
        const auto mirrorLength = response->ContentLength();
        // The lengths are compared only when both sides declare one.
        if (contentLength_ && mirrorLength && *contentLength_ != *mirrorLength) {
            response.reset();
            throw IoError("Mirror response length does not match the announced body.");
        }
    }
    // The response is kept as a member after its body is moved out, so it lives as long as this
    // stream. onMirror_ is set only after the checks have passed.
    inner_ = std::move(response->Body);
    mirrorResponse_ = std::move(response);
    onMirror_ = true;
    return inner_->Read(buffer, token);
}

}  // namespace QuendaLauncher
