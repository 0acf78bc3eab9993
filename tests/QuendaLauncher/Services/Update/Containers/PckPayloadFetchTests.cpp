// A payload read back from the disk cache or a bundle is decoded as a download is: a stream
// shorter than the content is checked and kept to be stored as it is, so it must pass zlib.
#include "QuendaLauncher/Services/Update/Containers/PckPayloadFetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckWriter.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/PckFixtures.h"

namespace QuendaLauncher {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The "APZ1" form of a zlib stream of `size` bytes of content.
Bytes Packed(const Bytes& stream, std::int64_t size) {
    Bytes out = {0x41, 0x50, 0x5A, 0x31, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

PckPayloadRequest RequestFor(const Bytes& content) {
    PckPayloadRequest request;
    request.File.innerPath = std::string("tex\\a.dds");
    request.File.size = static_cast<std::int64_t>(content.size());
    request.File.hash =
        Sha256Hex(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
    request.PckRelativePath = "data/models.pck";
    request.DisplayPath = "data/models.pck/tex\\a.dds";
    return request;
}

TEST(PckPayloadFetchTest, AStoredPayloadsShorterStreamIsCheckedByZlibAndKeptAsItIs) {
    const Bytes content(259, 'a');
    const Bytes sound = Quenda::Data::Pck::PckWriter::Compress(content);
    const RawPckPayload decoded = DecodePckPayload(RequestFor(content), Packed(sound, 259), {});
    EXPECT_TRUE(decoded.AlreadyDecoded);
    EXPECT_TRUE(decoded.CheckedStream);
    EXPECT_EQ(decoded.Data, sound);

    EXPECT_THROW(DecodePckPayload(RequestFor(content),
                                  Packed(PckFixtures::StreamWithAReservedLengthSymbol(), 259), {}),
                 InvalidDataError);
}

}  // namespace
}  // namespace QuendaLauncher
