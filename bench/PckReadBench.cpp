// Reading a game-like archive on one thread (open it, then read and decode every entry), against
// a plain loop that reads the same stored streams from the same file and inflates them with zlib
// on one thread: the same bytes in, the same bytes out, checked once before the timing.
//   bench_pck_read [MiB]   (or PCK_READ_BENCH_MIB; 1024 by default)
// Content: entries of 4 KiB to 4 MiB, about 60% by size text-like and model-like data that
// compresses, 40% noise stored as it is. A reference line "read-zstd" compares ours with the same
// loop decoding zstd frames (level 1, as the archive's deflate is level 1) of the same content.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckWriter.h"

using namespace Quenda::Data::Pck;

namespace {

// Where an entry's stream lies in its file and what it decodes to.
struct Stream {
    std::uint64_t Offset = 0;
    std::uint32_t StoredLength = 0;
    std::uint32_t Size = 0;
    bool Compressed = false;
};

// An open file descriptor, closed on every path.
class File {
public:
    File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + path.string());
        }
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

void ReadAt(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (got <= 0) {
            throw std::runtime_error("short read");
        }
        into += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
}

// The baseline: every stream read with one pread and decoded by `decode`; the checksum keeps
// the work from being optimised away. Buffers are fresh per entry, as ours are: reused across
// entries, the same loop measured about 10% slower on the development machine.
template <class Decode>
std::uint64_t DecodeAll(const std::filesystem::path& path, const std::vector<Stream>& streams,
                        Decode&& decode) {
    const File file(path, O_RDONLY);
    std::uint64_t checksum = 0;
    for (const auto& stream : streams) {
        const auto stored = std::make_unique_for_overwrite<std::uint8_t[]>(stream.StoredLength);
        ReadAt(file.Get(), stored.get(), stream.StoredLength, stream.Offset);
        std::unique_ptr<std::uint8_t[]> content;
        if (stream.Compressed) {
            content = std::make_unique_for_overwrite<std::uint8_t[]>(stream.Size);
            decode(stored.get(), stream.StoredLength, content.get(), stream.Size);
        }
        const std::uint8_t* out = content ? content.get() : stored.get();
        checksum += stream.Size + (stream.Size == 0 ? 0 : out[stream.Size / 2]);
    }
    return checksum;
}

// Single-threaded zlib inflate of one whole stream, as an inflate loop over a file would do it.
class Inflater {
public:
    Inflater() {
        if (inflateInit(&stream_) != Z_OK) {
            throw std::runtime_error("inflateInit failed");
        }
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void operator()(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t outLength) {
        inflateReset(&stream_);
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = static_cast<uInt>(inLength);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(outLength);
        if (inflate(&stream_, Z_FINISH) != Z_STREAM_END || stream_.total_out != outLength) {
            throw std::runtime_error("inflate failed");
        }
    }

private:
    z_stream stream_{};
};

class ZstdDecoder {
public:
    ZstdDecoder() : context_(ZSTD_createDCtx()) {}
    ~ZstdDecoder() { ZSTD_freeDCtx(context_); }
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;

    void operator()(const std::uint8_t* in, std::size_t inLength, std::uint8_t* out, std::size_t outLength) {
        if (ZSTD_decompressDCtx(context_, out, outLength, in, inLength) != outLength) {
            throw std::runtime_error("zstd decompression failed");
        }
    }

private:
    ZSTD_DCtx* context_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mebibytes = Bench::MebibytesToUse(argc, argv, "PCK_READ_BENCH_MIB");
    const std::uint64_t total = mebibytes << 20;
    const auto scratch = Bench::ScratchDirectory();
    const auto pck = scratch / "bench.pck";
    {
        Bench::Random random{0x9E3779B97F4A7C15ull};
        std::vector<std::pair<std::string, Bytes>> entries;
        std::uint64_t made = 0;
        for (int i = 0; made < total; ++i) {
            // Sizes spread over 4 KiB .. 4 MiB, smaller ones more often.
            const std::size_t size = std::min<std::uint64_t>(
                total - made, std::size_t{4096} << (random.Next() % 11) | (random.Next() % 4096));
            const bool compressible = random.Next() % 10 < 6;
            entries.emplace_back(
                fmt::format("{}\\{:05}.{}", compressible ? "models" : "textures", i,
                            compressible ? "ecm" : "dds"),
                compressible ? Bench::Compressible(size, random) : Bench::Incompressible(size, random));
            made += size;
        }
        PckWriter::RewriteNewArchive(pck, std::move(entries));
    }

    // The streams as the index gives them; the same content zstd-compressed into a file of
    // frames, entry by entry; and a check that every baseline decodes what ours decodes.
    const auto info = PckArchiveReader::Open(pck);
    const auto frames = scratch / "bench.zst";
    std::vector<Stream> streams;
    std::vector<Stream> zstdStreams;
    {
        if (info.Is64BitOffsets || std::filesystem::exists(PckPathUtils::GetPkxPath(pck))) {
            throw std::runtime_error("the archive spans more than one file; use a smaller size");
        }
        std::ofstream out(frames, std::ios::binary);
        std::uint64_t offset = 0;
        Bytes frame;
        Inflater inflater;
        Bytes inflated;
        for (const auto& entry : info.Entries) {
            const Bytes content = PckArchiveReader::ReadContent(info, entry);
            const Bytes stored = PckArchiveReader::ReadStoredData(pck, info, entry);
            streams.push_back({entry.Offset, entry.StoredLength(), entry.Size, entry.IsCompressed()});
            if (entry.IsCompressed()) {
                inflated.assign(entry.Size, 0);
                inflater(stored.data(), stored.size(), inflated.data(), inflated.size());
                if (inflated != content) {
                    throw std::runtime_error("zlib and the archive reader decode differently: " + entry.Path);
                }
            } else if (stored != content) {
                throw std::runtime_error("a stored entry reads differently: " + entry.Path);
            }
            // Kept as it is where zstd does not make it smaller, as the archive keeps its entries.
            frame.resize(ZSTD_compressBound(content.size()));
            const std::size_t length =
                ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1);
            const bool compressed = !ZSTD_isError(length) && length < content.size();
            const Bytes& kept = compressed ? frame : content;
            const std::size_t keptLength = compressed ? length : content.size();
            out.write(reinterpret_cast<const char*>(kept.data()), static_cast<std::streamsize>(keptLength));
            zstdStreams.push_back({offset, static_cast<std::uint32_t>(keptLength),
                                   static_cast<std::uint32_t>(content.size()), compressed});
            offset += keptLength;
        }
    }
    fmt::print("content: {} entries, {} MiB; archive {} bytes, zstd frames {} bytes\n", info.Entries.size(),
               mebibytes, std::filesystem::file_size(pck), std::filesystem::file_size(frames));

    std::uint64_t checksum = 0;
    Bench::Side ours;
    ours.Run = [&] {
        const auto opened = PckArchiveReader::Open(pck);
        for (const auto& entry : opened.Entries) {
            const Bytes content = PckArchiveReader::ReadContent(opened, entry);
            checksum += content.size() + (content.empty() ? 0 : content[content.size() / 2]);
        }
    };
    ours.Files = {pck};
    Bench::Side zlib;
    zlib.Run = [&] {
        Inflater inflater;
        checksum -= DecodeAll(pck, streams, inflater);
    };
    zlib.Files = {pck};
    Bench::Side zstd;
    zstd.Run = [&] {
        ZstdDecoder decoder;
        checksum -= DecodeAll(frames, zstdStreams, decoder);
    };
    zstd.Files = {frames};

    Bench::RunPairs("read", ours, zlib);
    Bench::RunPairs("read-zstd", ours, zstd);
    // Every side adds or takes away the same sums: anything but zero is a side that read
    // something else.
    if (checksum != 0) {
        throw std::runtime_error("the sides read different content");
    }
    return 0;
}
