#pragma once
// The body of a successful primary response. Every read is watched; when the primary body
// breaks or goes silent the process switches to the mirror and the body continues there:
// by range from where the primary stopped when the mirror provably serves the same object,
// whole when nothing was delivered yet. Readers see one continuous body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"

namespace QuendaLauncher {

// A Content-Range value "bytes start-end/length" or "bytes */length"; -1 marks a part that
// is absent ("*"), and Valid is false for text of another form.
struct ContentRange {
    bool Valid = false;
    std::int64_t Start = -1;
    std::int64_t End = -1;
    std::int64_t Length = -1;
    static ContentRange Parse(std::string_view text);
};

// The instant of an HTTP date (as Last-Modified carries it) in seconds since 1970-01-01 UTC;
// nothing for text that is not one.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

class ResumingStream final : public IHttpBodyStream {
public:
    // Sends the same request to the mirror, from the given byte onwards when one is given.
    using MirrorRequest =
        std::function<std::unique_ptr<HttpResponse>(std::optional<std::int64_t> rangeStart, std::stop_token)>;

    ResumingStream(OriginState& state, std::unique_ptr<IHttpBodyStream> inner, const HttpResponse& first,
                   const std::string& method, bool singleRange, std::int64_t generation,
                   std::chrono::steady_clock::time_point start, MirrorRequest mirrorRequest);
    ~ResumingStream() override;

    std::size_t Read(std::span<char> buffer, std::stop_token token) override;

    // The content length when the primary declared one.
    std::optional<std::int64_t> Length() const { return contentLength_; }
    // Bytes delivered from the primary body.
    std::int64_t Delivered() const { return delivered_; }
    bool Resumable() const { return resumable_; }
    bool OnMirror() const { return onMirror_; }
    std::int64_t BaseOffset() const { return baseOffset_; }

private:
    std::size_t ContinueFromMirror(std::span<char> buffer, const std::exception_ptr& failure,
                                   std::stop_token token);

    OriginState& state_;
    std::unique_ptr<IHttpBodyStream> inner_;
    MirrorRequest mirrorRequest_;
    std::int64_t generation_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::string> entityTag_;
    std::optional<std::string> lastModified_;
    std::optional<std::int64_t> lastModifiedTime_;
    std::optional<std::int64_t> contentLength_;
    std::int64_t baseOffset_ = 0;
    std::optional<std::int64_t> totalLength_;
    std::optional<std::int64_t> lastIndex_;
    bool resumable_ = false;
    std::int64_t delivered_ = 0;
    bool onMirror_ = false;
    std::unique_ptr<HttpResponse> mirrorResponse_;
};

}  // namespace QuendaLauncher
