/*
 * Compares the lower-case hexadecimal digest with known SHA-256 results for empty, short and long
 * input.
 */
#include "QuendaLauncher/Utils/Hashing.h"

#include <gtest/gtest.h>

#include <string>

namespace QuendaLauncher {
namespace {

TEST(Hashing, Sha256HexMatchesKnownDigests) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The explicit length makes a string of one zero byte, which must count as content and not end
    // the text.
    EXPECT_NE(Sha256Hex(std::string("\0", 1)), Sha256Hex(""));
}

}  // namespace
}  // namespace QuendaLauncher
