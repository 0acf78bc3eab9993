/*
 * Inflates a complete zlib stream in one libdeflate call, with a decompressor and a switch-off
 * counter that are both per thread, so concurrent calls share neither.
 */
#include "FastInflate.h"

#include <libdeflate.h>

#include <memory>

namespace Quenda::Data::Pck {
namespace {

struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const {
        libdeflate_free_decompressor(decompressor);
    }
};

// A count, not a flag, so scopes can nest: with two alive it is 2, and ending one leaves 1, still
// off.
thread_local int zlibOnlyDepth = 0;

libdeflate_decompressor* ThreadDecompressor() {
    // Allocated on the thread's first call; a failed allocation stays null, so later calls on that
    // thread fail too.
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

}  // namespace

FastInflateResult FastInflate(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) {
    FastInflateResult result;
    libdeflate_decompressor* decompressor = zlibOnlyDepth == 0 ? ThreadDecompressor() : nullptr;
    if (decompressor == nullptr) {
        return result;
    }
    // An empty span may have no address; the library wants one even for no bytes.
    std::uint8_t none = 0;
    void* const outData = out.empty() ? &none : out.data();
    const void* const inData = stream.empty() ? &none : stream.data();
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const libdeflate_result status = libdeflate_zlib_decompress_ex(decompressor, inData, stream.size(),
                                                                   outData, out.size(), &consumed, &produced);
    if (status == LIBDEFLATE_SUCCESS) {
        // Because the produced size is requested, libdeflate also reports success for short
        // content: 90 bytes into a 100-byte out gives Ok false.
        result.Ok = produced == out.size();
        result.Produced = produced;
        result.Consumed = consumed;
    }
    return result;
}

ZlibOnlyScope::ZlibOnlyScope() {
    ++zlibOnlyDepth;
}

ZlibOnlyScope::~ZlibOnlyScope() {
    // Must run on the thread that built the scope, since the counter is per thread.
    --zlibOnlyDepth;
}

}  // namespace Quenda::Data::Pck
