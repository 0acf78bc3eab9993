#pragma once
// Whole-buffer inflate of a zlib stream for callers that hold the whole stream and know its
// content's size: much faster than zlib's streaming inflate, but it only says yes or no. A caller
// takes a success as it is and hands anything else to its zlib path, which tells what is wrong
// the way it always has.

#include <cstddef>
#include <cstdint>
#include <span>

namespace Quenda::Data::Pck {

struct FastInflateResult {
    // The stream is whole, valid (its checksum too) and its content fills `out` exactly.
    bool Ok = false;
    std::size_t Produced = 0;
    // The input up to the stream's end, checksum included; bytes after it are not read.
    std::size_t Consumed = 0;
};

// Inflates the zlib stream into `out`, which is exactly as long as the content must be. Fails (Ok
// false) for damaged or cut data and for content shorter or longer than `out`. Each thread keeps
// one decompressor, freed when the thread ends.
// The library is more lenient than zlib about a few malformed code tables and reserved symbols:
// such a stream whose checksum still matches is taken here where zlib refuses it. Only content is
// taken from here: a stream to be stored as it is must pass zlib, which readers of archives use.
FastInflateResult FastInflate(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out);

// While one lives, FastInflate fails everything on the calling thread, so callers take their zlib
// path: lets tests and benchmarks compare both paths on the same input.
class ZlibOnlyScope {
public:
    ZlibOnlyScope();
    ~ZlibOnlyScope();
    ZlibOnlyScope(const ZlibOnlyScope&) = delete;
    ZlibOnlyScope& operator=(const ZlibOnlyScope&) = delete;
};

}  // namespace Quenda::Data::Pck
