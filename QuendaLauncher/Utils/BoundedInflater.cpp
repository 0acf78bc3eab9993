/*
 * Inflates a gzip or zlib stream that arrives in pieces, handing the content to a sink in blocks
 * of at most 64 KiB and throwing when it exceeds the limit. The zlib state, produced_ and ended_
 * carry over between Inflate calls, so a piece may break off anywhere. A zlib stream is over at
 * its first end, while gzip input may continue with further members, which share one content
 * limit.
 */
#include "QuendaLauncher/Utils/BoundedInflater.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace QuendaLauncher {

namespace {

constexpr std::size_t BufferSize = 64 * 1024;
// What one zlib call takes in one go.
constexpr std::size_t MaxInputChunk = std::size_t{1} << 30;

std::string StreamName(CompressedFraming framing) {
    return framing == CompressedFraming::Gzip ? "The gzip stream" : "The zlib stream";
}

}  // namespace

BoundedInflater::BoundedInflater(CompressedFraming framing, std::uint64_t maxContent)
    : framing_(framing),
      maxContent_(maxContent),
      stream_(std::make_unique<z_stream>()),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(BufferSize)) {
    // 16 more window bits: a gzip header and trailer instead of zlib's.
    const int status =
        inflateInit2(stream_.get(), framing == CompressedFraming::Gzip ? MAX_WBITS + 16 : MAX_WBITS);
    if (status != Z_OK) {
        stream_.reset();
        if (status == Z_MEM_ERROR) {
            throw std::bad_alloc();
        }
        throw InvalidOperationError(StreamName(framing) + " could not be started");
    }
}

BoundedInflater::~BoundedInflater() {
    // inflateEnd frees zlib's inner state; the pointer frees only the z_stream itself.
    if (stream_) {
        inflateEnd(stream_.get());
    }
}

std::string DamagedStreamError::StatusText() const {
    return zError(status_);
}

std::size_t BoundedInflater::Inflate(std::span<const std::uint8_t> input, const Sink& sink) {
    z_stream& z = *stream_;
    std::size_t given = 0;
    for (;;) {
        // Once a zlib stream has ended, later calls take nothing and return 0.
        if (ended_ && framing_ == CompressedFraming::Zlib) {
            break;
        }
        if (z.avail_in == 0) {
            if (given == input.size()) {
                break;
            }
            const std::size_t chunk = std::min(MaxInputChunk, input.size() - given);
            z.next_in = const_cast<Bytef*>(input.data() + given);
            z.avail_in = static_cast<uInt>(chunk);
            given += chunk;
        }
        // Reached only with input at hand, so ended_ stays true when the input stops exactly at a
        // member's end.
        if (ended_) {
            // Another gzip member follows the one that ended.
            inflateReset(&z);
            ended_ = false;
        }
        // At the limit, room for one byte more shows whether the content goes on.
        const std::uint64_t left = maxContent_ - produced_;
        // With a limit of 100 and 40 bytes produced, room is 60; at 100 produced it is 1, and a
        // byte made there exceeds left. The subtraction above cannot wrap, as produced_ never
        // passes the limit.
        const auto room =
            static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(BufferSize, left)));
        z.next_out = buffer_.get();
        z.avail_out = static_cast<uInt>(room);
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = room - z.avail_out;
        // Checked before the sink is called, so the sink never receives content beyond the limit.
        if (made > left) {
            throw OversizedContentError(StreamName(framing_) + " holds more than " +
                                        std::to_string(maxContent_) + " bytes");
        }
        if (made > 0) {
            // The next round overwrites the buffer, so the sink must use or copy the bytes during
            // the call.
            sink(std::span<const std::uint8_t>(buffer_.get(), made));
            produced_ += made;
        }
        if (status == Z_STREAM_END) {
            ended_ = true;
        } else if (status == Z_BUF_ERROR && z.avail_in == 0) {
            continue;  // the stream goes on in input not given yet
        } else if (status != Z_OK) {
            // zlib may leave no text; reason then stays empty and the message uses the general
            // text of the status.
            std::string reason = z.msg != nullptr ? z.msg : "";
            const std::string message =
                StreamName(framing_) + " is damaged: " + (reason.empty() ? zError(status) : reason);
            throw DamagedStreamError(message, std::move(reason), status);
        }
    }
    // Input handed over but left unread does not count: if a zlib stream ends after 60 of 100
    // bytes, the result is 60.
    const std::size_t taken = given - z.avail_in;
    if (ended_ && framing_ == CompressedFraming::Zlib) {
        // What follows the stream's end is not the stream's.
        z.avail_in = 0;
    }
    taken_ += taken;
    return taken;
}

}  // namespace QuendaLauncher
