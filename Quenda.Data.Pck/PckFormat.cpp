#include "PckFormat.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "FastInflate.h"
#include "PckErrors.h"

namespace Quenda::Data::Pck {
namespace {

constexpr PckKeys kId111{0xAB12908F, 0xB3231902, 0x9B74177F, 0x45251895};

// Deflate cannot expand more than 1032 to 1; allowing a little over that, and a floor for small
// corrupt entries that are zero-extended, bounds what a declared size can make us allocate.
constexpr std::uint64_t kInflateRatio = 1032;
constexpr std::uint64_t kDecodeFloor = 16u << 20;

std::uint64_t DecodeLimit(std::size_t stored) {
    return std::max<std::uint64_t>(stored * kInflateRatio + 1024, kDecodeFloor);
}

bool HasZlibHeader(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x78 &&
           (bytes[1] == 0x9C || bytes[1] == 0xDA || bytes[1] == 0x01);
}

// Inflates into `out` until it is full, the stream ends or fails. Returns the bytes produced;
// `failure` receives the library's message when the data is bad.
std::size_t Inflate(std::span<const std::uint8_t> input, int windowBits, std::span<std::uint8_t> out,
                    std::string& failure) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) {
        failure = "inflate initialisation failed";
        return 0;
    }
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    while (stream.avail_out > 0) {
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            break;
        }
        if (status == Z_BUF_ERROR) {
            failure = "Unexpected end of compressed data.";
            break;
        }
        if (status != Z_OK) {
            failure = stream.msg != nullptr ? stream.msg : fmt::format("zlib error {}", status);
            break;
        }
    }
    const std::size_t produced = out.size() - stream.avail_out;
    inflateEnd(&stream);
    return produced;
}

struct Deflater {
    z_stream stream{};
    bool ready = false;
    Deflater() { ready = deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~Deflater() {
        if (ready) {
            deflateEnd(&stream);
        }
    }
};

// Deflates the whole content into `out`, which may hold at most `capacity` bytes; false when the
// stream does not fit. `out` keeps its memory between calls, so a caller that reuses it makes
// no new memory per entry.
template <class Buffer>
bool Deflate(std::span<const std::uint8_t> content, std::size_t capacity, Buffer& out) {
    thread_local Deflater deflater;
    if (!deflater.ready) {
        throw PckError(PckErrorKind::InvalidOperation, "zlib deflate could not be initialised.");
    }
    out.clear();  // what it held is not kept when it has to grow
    out.resize(capacity);
    z_stream& stream = deflater.stream;
    deflateReset(&stream);
    stream.next_in = const_cast<Bytef*>(content.data());
    stream.next_out = out.data();
    // Content beyond 4 GiB cannot be an entry; feed it in pieces anyway so the counts fit.
    std::size_t inLeft = content.size();
    std::size_t outLeft = capacity;
    int status = Z_OK;
    while (status == Z_OK) {
        const auto inPiece = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
        const auto outPiece = static_cast<uInt>(std::min<std::size_t>(outLeft, 1u << 30));
        stream.avail_in = inPiece;
        stream.avail_out = outPiece;
        status = deflate(&stream, inLeft == inPiece ? Z_FINISH : Z_NO_FLUSH);
        inLeft -= inPiece - stream.avail_in;
        outLeft -= outPiece - stream.avail_out;
        if (status == Z_OK && outLeft == 0) {
            break;  // the output does not fit
        }
    }
    out.resize(capacity - outLeft);
    return status == Z_STREAM_END;
}

}  // namespace

std::optional<int> FindAlgorithmId(std::uint32_t guard0, std::uint32_t guard1) {
    for (const int id : AlgorithmIds) {
        const PckKeys guards = GuardsOf(id);
        if (guards.Guard0 == guard0 && guards.Guard1 == guard1) {
            return id;
        }
    }
    return std::nullopt;
}

PckKeys GuardsOf(int algorithmId) {
    if (algorithmId == 111) {
        return kId111;
    }
    const auto n = static_cast<std::uint32_t>(algorithmId);
    PckKeys keys;
    keys.Guard0 = 0xFDFDFEEEu + n * 0x72341F2u;
    keys.Guard1 = 0xF00DBEEFu + n * 0x1237A73u;
    if (algorithmId == 0) {
        keys.Key1 = 0xB6722055u;
        keys.Key2 = 0x43232585u;
    }
    return keys;
}

std::optional<PckKeys> KeysOf(int algorithmId) {
    if (algorithmId == 0 || algorithmId == 111) {
        return GuardsOf(algorithmId);
    }
    return std::nullopt;
}

std::string UnknownKeysMessage(std::uint32_t guard0, std::uint32_t guard1, int algorithmId, bool version64) {
    if (version64) {
        return fmt::format(
            "Unsupported PCK format: unknown encryption keys (Guard0=0x{:08X}, Guard1=0x{:08X}, AlgID={}, "
            "version 0x20003).",
            guard0, guard1, algorithmId);
    }
    return fmt::format(
        "Unsupported PCK format: unknown encryption keys (Guard0=0x{:08X}, Guard1=0x{:08X}, AlgID={}). This "
        "archive may use a modified client with custom XOR keys.",
        guard0, guard1, algorithmId);
}

PckFileEntryAes PckFileEntryAes::Parse(std::span<const std::uint8_t, RecordSize> bytes) {
    PckFileEntryAes record;
    std::memcpy(record.Nonce.data(), bytes.data(), 12);
    std::memcpy(record.Tag.data(), bytes.data() + 12, 16);
    record.Encrypted = bytes[28];
    std::memcpy(record.Reserved.data(), bytes.data() + 29, 3);
    return record;
}

std::array<std::uint8_t, PckFileEntryAes::RecordSize> PckFileEntryAes::Serialize() const {
    std::array<std::uint8_t, RecordSize> bytes{};
    std::memcpy(bytes.data(), Nonce.data(), 12);
    std::memcpy(bytes.data() + 12, Tag.data(), 16);
    bytes[28] = Encrypted;
    std::memcpy(bytes.data() + 29, Reserved.data(), 3);
    return bytes;
}

std::span<const std::uint8_t> DecodeStoredBytesInto(std::span<const std::uint8_t> stored,
                                                    std::uint32_t expected, Bytes& buffer) {
    if (stored.empty()) {
        return {};
    }
    const bool header = HasZlibHeader(stored);
    if (!header && stored.size() >= expected) {
        return stored.first(expected);
    }
    const std::uint64_t limit = DecodeLimit(stored.size());
    std::string zlibFailure;
    std::string deflateFailure;
    if (expected <= limit) {
        if (buffer.size() < expected) {
            buffer.resize(expected);
        }
        const auto out = std::span<std::uint8_t>(buffer).first(expected);
        // A sound stream of the right size decodes the same either way; zlib sees the rest.
        if (FastInflate(stored, out).Ok || Inflate(stored, 15, out, zlibFailure) == expected) {
            return out;
        }
        const auto raw = header && stored.size() > 2 ? stored.subspan(2) : stored;
        if (Inflate(raw, -15, out, deflateFailure) == expected) {
            return out;
        }
        const std::size_t kept = std::min<std::size_t>(stored.size(), expected);
        std::copy_n(stored.begin(), kept, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end(), std::uint8_t{0});
        return out;
    }
    if (zlibFailure.empty()) {
        zlibFailure = "the declared size is beyond what the stored bytes can hold";
    }
    throw PckError(PckErrorKind::InvalidData,
                   fmt::format("Failed to decompress data. Size: {} -> {}. ZLib error: {}. DEFLATE error: {}",
                               stored.size(), expected, zlibFailure, deflateFailure));
}

Bytes DecodeStoredBytes(std::span<const std::uint8_t> stored, std::uint32_t expected) {
    Bytes buffer;
    const auto decoded = DecodeStoredBytesInto(stored, expected, buffer);
    // Inflated content fills the fresh buffer exactly; anything else views the stored bytes.
    if (decoded.data() == buffer.data()) {
        return buffer;
    }
    return Bytes(decoded.begin(), decoded.end());
}

Bytes CompressZlib(std::span<const std::uint8_t> content) {
    Bytes out;
    if (!Deflate(content, deflateBound(nullptr, static_cast<uLong>(content.size())) + 16, out)) {
        throw PckError(PckErrorKind::InvalidOperation, "zlib deflate failed.");
    }
    return out;
}

std::optional<Bytes> CompressIfSmaller(std::span<const std::uint8_t> content) {
    OutputBuffer out;
    if (!CompressIfSmaller(content, out)) {
        return std::nullopt;
    }
    return Bytes(out.begin(), out.end());
}

bool CompressIfSmaller(std::span<const std::uint8_t> content, OutputBuffer& out) {
    return content.size() >= 2 && Deflate(content, content.size() - 1, out);
}

bool IsStorableZlibStream(std::span<const std::uint8_t> stream, std::uint64_t size) {
    return stream.size() < size && HasZlibHeader(stream);
}

Bytes InflateZlibExactly(std::span<const std::uint8_t> stream, std::uint32_t size) {
    const auto fail = [&](std::string_view why) {
        return PckError(PckErrorKind::InvalidData,
                        fmt::format("A zlib stream of {} bytes does not hold {} bytes of content: {}",
                                    stream.size(), size, why));
    };
    if (stream.size() > std::numeric_limits<uInt>::max()) {
        throw fail("it is too long");
    }
    // zlib alone: the stream is checked to be stored as it is, for readers that use zlib, and
    // more lenient inflaters read streams that zlib refuses.
    // One byte of room past the size shows a stream that holds more.
    Bytes out(std::size_t{size} + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        throw fail("inflate initialisation failed");
    }
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    const std::string message = z.msg != nullptr ? z.msg : zError(status);
    const std::uint64_t produced = z.total_out;
    const uInt left = z.avail_in;
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
        throw fail(status == Z_BUF_ERROR ? std::string("the stream is cut short or holds more") : message);
    }
    if (produced != size || left != 0) {
        throw fail(produced != size ? fmt::format("it holds {}", produced)
                                    : std::string("bytes follow its end"));
    }
    out.resize(size);
    return out;
}

namespace {

// zlib's checksums take an unsigned int length per call; larger spans go in pieces.
template <uLong (*Update)(uLong, const Bytef*, uInt)>
std::uint32_t Checksum(std::span<const std::uint8_t> bytes) {
    uLong value = Update(0, nullptr, 0);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - offset, 1u << 30));
        value = Update(value, bytes.data() + offset, piece);
        offset += piece;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t Adler32(std::span<const std::uint8_t> bytes) {
    return Checksum<adler32>(bytes);
}

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    // The same CRC-32 as zlib's, computed with the processor's carry-less multiply where there
    // is one: saves and their checks sum every stored entry.
    return libdeflate_crc32(0, bytes.data(), bytes.size());
}

}  // namespace Quenda::Data::Pck
