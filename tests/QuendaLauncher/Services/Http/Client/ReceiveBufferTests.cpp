#include "QuendaLauncher/Services/Http/Client/ReceiveBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace QuendaLauncher {
namespace {

// The receiving side stops appending once 1 MiB is unread, as the transfer does; the reader
// always lags a little behind it.
TEST(ReceiveBufferTest, AReaderThatLagsBehindKeepsTheBufferAsSmallAsWhatIsUnread) {
    constexpr std::size_t Cap = 1 << 20;
    constexpr std::size_t Block = 16 << 10;
    constexpr std::size_t Body = 64 << 20;
    ReceiveBuffer buffer;
    buffer.Reserve(Cap);
    std::string block(Block, '\0');
    std::size_t sent = 0;
    std::size_t received = 0;
    bool inOrder = true;
    while (received < Body) {
        while (sent < Body && buffer.Unread() < Cap) {
            for (std::size_t i = 0; i < Block; ++i) {
                block[i] = static_cast<char>((sent + i) % 251);
            }
            buffer.Append(block);
            sent += Block;
        }
        // Takes a little less than what arrived, so the front is never all taken.
        const auto front = buffer.Front(buffer.Unread() - Block / 2);
        for (std::size_t i = 0; i < front.size(); ++i) {
            inOrder = inOrder && front[i] == static_cast<char>((received + i) % 251);
        }
        received += front.size();
        buffer.Take(front.size());
        if (sent == Body) {
            const auto rest = buffer.Front(Block);
            received += rest.size();
            buffer.Take(rest.size());
        }
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, Body);
    EXPECT_EQ(buffer.Unread(), 0u);
    EXPECT_LE(buffer.Capacity(), 4 * Cap) << "the taken bytes were kept instead of making room";
}

TEST(ReceiveBufferTest, FrontIsCutToWhatIsUnreadAndTakingMoreIsRefused) {
    ReceiveBuffer buffer;
    EXPECT_TRUE(buffer.Front(10).empty());
    buffer.Append(std::string("abcdef"));
    buffer.Take(2);
    EXPECT_EQ(std::string(buffer.Front(100).begin(), buffer.Front(100).end()), "cdef");
    EXPECT_THROW(buffer.Take(5), std::logic_error);
    buffer.Take(4);
    EXPECT_EQ(buffer.Unread(), 0u);
}

}  // namespace
}  // namespace QuendaLauncher
