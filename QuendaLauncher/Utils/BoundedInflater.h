#pragma once
// Inflates zlib streams and gzip files without ever making more content than its caller's limit,
// so that a few bytes from outside cannot expand past what their reader may hold.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"

struct z_stream_s;

namespace QuendaLauncher {

enum class CompressedFraming {
    Zlib,  // one zlib stream; what follows its end is not taken
    Gzip,  // one gzip member or several in a row, up to the end of the input
};

// A stream whose content goes past the limit: invalid data that its callers may refuse otherwise
// than a damaged stream (as a document that is too large rather than one that arrived broken).
class OversizedContentError : public InvalidDataError {
public:
    using InvalidDataError::InvalidDataError;
};

// A stream that is no sound one of its framing. Reason is zlib's own message, empty when zlib gave
// none, and Status zlib's code, so that each caller may word the failure in its own terms.
class DamagedStreamError : public InvalidDataError {
public:
    DamagedStreamError(const std::string& message, std::string reason, int status)
        : InvalidDataError(message), reason_(std::move(reason)), status_(status) {}
    const std::string& Reason() const noexcept { return reason_; }
    int Status() const noexcept { return status_; }
    // zlib's text for Status.
    std::string StatusText() const;

private:
    std::string reason_;
    int status_;
};

class BoundedInflater {
public:
    // Takes the content as it is made, in pieces of at most 64 KiB.
    using Sink = std::function<void(std::span<const std::uint8_t> content)>;

    BoundedInflater(CompressedFraming framing, std::uint64_t maxContent);
    ~BoundedInflater();
    BoundedInflater(const BoundedInflater&) = delete;
    BoundedInflater& operator=(const BoundedInflater&) = delete;

    // Inflates the next piece of the stream into sink and returns how much of input it took: all
    // of it, unless a zlib stream ends within it. Raises DamagedStreamError for a damaged stream, and
    // OversizedContentError once the content goes past maxContent; the sink has then had exactly
    // maxContent bytes, and nothing past them was inflated but the one byte that showed there is more.
    std::size_t Inflate(std::span<const std::uint8_t> input, const Sink& sink);

    // Whether the stream (for gzip, its last member so far) has ended and its checksum matched.
    bool Ended() const { return ended_; }
    std::uint64_t ContentSize() const { return produced_; }
    // The input the stream took over every call, up to its end once a zlib stream has ended.
    std::uint64_t StreamLength() const { return taken_; }

private:
    CompressedFraming framing_;
    std::uint64_t maxContent_;
    std::unique_ptr<z_stream_s> stream_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t produced_ = 0;
    std::uint64_t taken_ = 0;
    bool ended_ = false;
};

}  // namespace QuendaLauncher
