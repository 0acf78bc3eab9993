/*
 * Compresses known content with zlib and feeds it to an inflater that hands its output to a
 * callback and stops at a limit. Small helpers make repeatable bytes, compress them in either
 * framing and inflate a whole stream. The tests compare the content, the count of input bytes
 * taken and the point where the stream ends. They also check that too much content and broken
 * input raise different errors.
 */
#include "QuendaLauncher/Utils/BoundedInflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <span>
#include <string>
#include <vector>

namespace QuendaLauncher {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeatable content that is not uniform. Without the i / 977 term the bytes would repeat every
// 256; with it the sequence shifts by one after each 977 bytes. For example, index 977 gives
// 127987 + 1, whose low byte is 244.
Bytes Pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 977) & 0xff);
    }
    return bytes;
}

Bytes Compressed(const Bytes& content, CompressedFraming framing) {
    z_stream z{};
    // Adding 16 to the window bits, 15 + 16 = 31, makes zlib write a gzip header and trailer
    // instead of its own.
    const int bits = framing == CompressedFraming::Gzip ? MAX_WBITS + 16 : MAX_WBITS;
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is the largest size one pass can need, so the single Z_FINISH call below can
    // reach the end of the stream. The buffer is cut to the real size afterwards.
    Bytes stored(deflateBound(&z, content.size()));
    // zlib's input pointer is not const by default, but deflate does not write through it.
    z.next_in = const_cast<Bytef*>(content.data());
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = stored.data();
    z.avail_out = static_cast<uInt>(stored.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stored.resize(z.total_out);
    deflateEnd(&z);
    return stored;
}

Bytes Joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The whole content of a complete stream; raises as Inflate does, and InvalidDataError when the
// stream ends early.
Bytes InflateWhole(std::span<const std::uint8_t> stream, CompressedFraming framing,
                   std::uint64_t maxContent) {
    Bytes content;
    BoundedInflater inflater(framing, maxContent);
    inflater.Inflate(stream, [&content](std::span<const std::uint8_t> piece) {
        content.insert(content.end(), piece.begin(), piece.end());
    });
    // Inflate does not treat missing input as an error, since more may follow in a later call. A
    // caller who has no more must ask Ended.
    if (!inflater.Ended()) {
        throw InvalidDataError(framing == CompressedFraming::Gzip ? "The gzip stream ends early"
                                                                  : "The zlib stream ends early");
    }
    return content;
}

TEST(BoundedInflater, InflatesBothFramingsWholeOrPieceByPiece) {
    const Bytes content = Pattern(300'000);
    for (const auto framing : {CompressedFraming::Zlib, CompressedFraming::Gzip}) {
        const Bytes stored = Compressed(content, framing);
        EXPECT_EQ(InflateWhole(stored, framing, content.size()), content);
        // Empty content passes with a limit of 0, and above a limit equal to the size passes: the
        // limit itself is still allowed.
        EXPECT_EQ(InflateWhole(Compressed({}, framing), framing, 0), Bytes{});

        // Input in small pieces, as a file read block by block gives it.
        BoundedInflater inflater(framing, content.size());
        Bytes pieces;
        for (std::size_t at = 0; at < stored.size(); at += 7) {
            const auto piece = std::span(stored).subspan(at, std::min<std::size_t>(7, stored.size() - at));
            EXPECT_EQ(inflater.Inflate(
                          piece, [&](auto made) { pieces.insert(pieces.end(), made.begin(), made.end()); }),
                      piece.size());
            // Must turn true with the last piece and not sooner, so the trailer after the
            // compressed data counts as part of the stream.
            EXPECT_EQ(inflater.Ended(), at + piece.size() == stored.size());
        }
        EXPECT_EQ(pieces, content);
        EXPECT_EQ(inflater.ContentSize(), content.size());
    }
}

TEST(BoundedInflater, AZlibStreamEndsAtItsEndAndGzipMembersFollowOneAnother) {
    const Bytes first = Pattern(5000);
    const Bytes second(3000, 'q');
    // What follows a zlib stream is not taken: the caller learns where the stream ended.
    const Bytes zlib = Compressed(first, CompressedFraming::Zlib);
    BoundedInflater inflater(CompressedFraming::Zlib, 1 << 20);
    Bytes content;
    EXPECT_EQ(inflater.Inflate(Joined(zlib, Bytes(100, 0xAB)),
                               [&](auto made) { content.insert(content.end(), made.begin(), made.end()); }),
              zlib.size());
    EXPECT_TRUE(inflater.Ended());
    EXPECT_EQ(inflater.StreamLength(), zlib.size());
    EXPECT_EQ(content, first);

    // gzip members in a row are one content; bytes after the last one are no member.
    const Bytes gzip =
        Joined(Compressed(first, CompressedFraming::Gzip), Compressed(second, CompressedFraming::Gzip));
    EXPECT_EQ(InflateWhole(gzip, CompressedFraming::Gzip, 1 << 20), Joined(first, second));
    BoundedInflater members(CompressedFraming::Gzip, 1 << 20);
    EXPECT_EQ(members.Inflate(gzip, [](auto) {}), gzip.size());
    EXPECT_TRUE(members.Ended());
    EXPECT_EQ(members.StreamLength(), gzip.size());
    // Eight zero bytes after the last member are an error in gzip, while the bytes after a zlib
    // stream above were merely left untaken.
    EXPECT_THROW(InflateWhole(Joined(gzip, Bytes(8, 0)), CompressedFraming::Gzip, 1 << 20), InvalidDataError);
}

TEST(BoundedInflater, NeverMakesMoreThanTheLimitAndTellsAnOversizedStreamFromADamagedOne) {
    for (const auto framing : {CompressedFraming::Zlib, CompressedFraming::Gzip}) {
        const Bytes content = Pattern(100'000);
        const Bytes stored = Compressed(content, framing);
        EXPECT_EQ(InflateWhole(stored, framing, content.size()), content);

        // A bomb: 64 MiB of zeros in a few kilobytes, read with a limit of 1000 bytes.
        const Bytes bomb = Compressed(Bytes(64u << 20, 0), framing);
        BoundedInflater inflater(framing, 1000);
        // Counts what the callback received, so the limit is checked on delivered bytes as well as
        // on the inflater's own count.
        std::size_t given = 0;
        EXPECT_THROW(inflater.Inflate(bomb, [&](auto made) { given += made.size(); }), OversizedContentError);
        // The content up to the limit is handed over before the exception, so a receiver may
        // already hold 1000 bytes when the call fails.
        EXPECT_EQ(given, 1000u);
        EXPECT_EQ(inflater.ContentSize(), 1000u);
        // One byte under the real size is already too little.
        EXPECT_THROW(InflateWhole(stored, framing, content.size() - 1), OversizedContentError);

        Bytes damaged = stored;
        damaged[damaged.size() / 2] ^= 0x55;
        damaged[damaged.size() - 1] ^= 0x55;  // the checksum, should the change above still inflate
        Bytes truncated = stored;
        // Four bytes off the end reach only into the trailer: the content can be inflated in full,
        // but the stream has not ended.
        truncated.resize(truncated.size() - 4);
        for (const Bytes& broken : {damaged, truncated, Bytes{0x00, 0x01, 0x02}}) {
            try {
                // The limit of 16 MiB is far above the 100,000 bytes of content, so it should not
                // be what stops a broken stream.
                InflateWhole(broken, framing, std::size_t{1} << 24);
                ADD_FAILURE() << "inflated a broken stream";
            } catch (const OversizedContentError&) {
                ADD_FAILURE() << "a broken stream taken for an oversized one";
            } catch (const InvalidDataError& failure) {
                EXPECT_TRUE(std::string(failure.what())
                                .starts_with(framing == CompressedFraming::Gzip ? "The gzip stream "
                                                                                : "The zlib stream "))
                    << failure.what();
            }
        }
        try {
            // The bytes fail at the header, before any content is made, so the small limit plays
            // no part. The error carries zlib's own message and status.
            InflateWhole(Bytes{0x00, 0x01, 0x02}, framing, 10);
            ADD_FAILURE() << "inflated a stream without a header";
        } catch (const DamagedStreamError& failure) {
            EXPECT_EQ(failure.Reason(), "incorrect header check");
            EXPECT_EQ(failure.Status(), Z_DATA_ERROR);
            EXPECT_EQ(failure.StatusText(), "data error");
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher
