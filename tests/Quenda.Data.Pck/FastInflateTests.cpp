// The whole-buffer inflate and the decoders that try it before zlib: every input must come out
// of them as it comes out of the zlib path alone, content and failure texts alike.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Quenda.Data.Pck/FastInflate.h"
#include "Quenda.Data.Pck/PckErrors.h"
#include "Quenda.Data.Pck/PckFormat.h"
#include "fixtures/PckFixtures.h"

using namespace Quenda::Data::Pck;
using namespace PckFixtures;

namespace {

// Half text, half noise, so the stream has both literals and long matches.
Bytes Content() {
    Bytes content;
    for (int i = 0; i < 200; ++i) {
        const std::string line = fmt::format("line {} of a text-like inner file\n", i % 37);
        content.insert(content.end(), line.begin(), line.end());
    }
    const Bytes noise = Noise(3000, 5);
    content.insert(content.end(), noise.begin(), noise.end());
    return content;
}

Bytes With(Bytes bytes, const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

Bytes Cut(Bytes bytes, std::size_t by) {
    bytes.resize(bytes.size() - by);
    return bytes;
}

Bytes Flipped(Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x5A;
    return bytes;
}

// The bytes made, or the kind and text of the failure.
std::string Outcome(const std::function<Bytes()>& work) {
    try {
        const Bytes made = work();
        return fmt::format("{} bytes, crc {:08x}", made.size(), Crc32(made));
    } catch (const PckError& failure) {
        return fmt::format("error {}: {}", static_cast<int>(failure.Kind()), failure.what());
    }
}

struct Case {
    const char* Name;
    Bytes Stream;
    std::uint32_t Size;
    bool FastTakesIt;  // by the strict function's rules: exact size, nothing after the end
};

std::vector<Case> Cases() {
    const Bytes content = Content();
    const auto size = static_cast<std::uint32_t>(content.size());
    const Bytes zlib = CompressZlib(content);
    const Bytes raw(zlib.begin() + 2, zlib.end() - 4);
    const Bytes empty = CompressZlib({});
    return {
        {"good stream", zlib, size, true},
        {"stated size short", zlib, size - 1, false},
        {"stated size long", zlib, size + 1, false},
        {"bytes after the end", With(zlib, {1, 2, 3}), size, false},
        {"cut in the data", Cut(zlib, 40), size, false},
        {"cut in the checksum", Cut(zlib, 2), size, false},
        {"damaged data", Flipped(zlib, zlib.size() / 2), size, false},
        {"damaged checksum", Flipped(zlib, zlib.size() - 1), size, false},
        {"raw deflate", raw, size, false},
        {"raw deflate, header kept", With({0x78, 0x01}, raw), size, false},
        {"empty content", empty, 0, true},
        {"no input", {}, 0, false},
        {"one byte", {0x78}, 4, false},
    };
}

TEST(FastInflateTest, TakesOnlyAWholeStreamOfExactlyTheSize) {
    for (const Case& c : Cases()) {
        Bytes out(c.Size);
        const FastInflateResult result = FastInflate(c.Stream, out);
        EXPECT_EQ(result.Ok && result.Consumed == c.Stream.size(), c.FastTakesIt) << c.Name;
    }
    // Bytes after the end are not read.
    const Bytes content = Content();
    const Bytes zlib = CompressZlib(content);
    Bytes out(content.size());
    const FastInflateResult trailing = FastInflate(With(zlib, {9, 9}), out);
    EXPECT_TRUE(trailing.Ok);
    EXPECT_EQ(trailing.Consumed, zlib.size());
    EXPECT_EQ(out, content);
    // While zlib alone is asked for, nothing is taken.
    ZlibOnlyScope zlibOnly;
    EXPECT_FALSE(FastInflate(zlib, out).Ok);
}

TEST(FastInflateTest, DecodersGiveWhatTheZlibPathGives) {
    for (const Case& c : Cases()) {
        const auto strict = [&] { return InflateZlibExactly(c.Stream, c.Size); };
        // The lenient decode never fails for corrupt data (it falls back to raw deflate, then to the
        // stored bytes): compare what it makes, also into a reused buffer that holds bytes of an
        // earlier entry.
        const auto lenient = [&] { return DecodeStoredBytes(c.Stream, c.Size); };
        const auto lenientInto = [&] {
            Bytes buffer(c.Size + 100, 0xCC);
            const auto decoded = DecodeStoredBytesInto(c.Stream, c.Size, buffer);
            return Bytes(decoded.begin(), decoded.end());
        };
        const std::string fast[] = {Outcome(strict), Outcome(lenient), Outcome(lenientInto)};
        ZlibOnlyScope zlibOnly;
        EXPECT_EQ(fast[0], Outcome(strict)) << c.Name;
        EXPECT_EQ(fast[1], Outcome(lenient)) << c.Name;
        EXPECT_EQ(fast[2], Outcome(lenientInto)) << c.Name;
    }
}

}  // namespace

// A stream that an archive stores as it is must be one that every zlib reader reads: the strict
// inflate refuses what zlib refuses, even where the whole-buffer inflater would read it.
TEST(FastInflateTest, TheStrictInflateRefusesWhatZlibRefuses) {
    const Bytes stream = StreamWithAReservedLengthSymbol();
    EXPECT_THROW((void)InflateZlibExactly(stream, 259), PckError);
}
