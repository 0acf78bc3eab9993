/*
 * Pins down the decoder with pairs of input and output: both lengths of padding, skipped spaces
 * and line breaks, and malformed text refused with InvalidDataError.
 */
#include "QuendaLauncher/Utils/Base64.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {

TEST(Base64, DecodesStandardTextAndRefusesTheRest) {
    EXPECT_EQ(DecodeBase64(""), "");
    EXPECT_EQ(DecodeBase64("TWFu"), "Man");
    EXPECT_EQ(DecodeBase64("TWE="), "Ma");
    EXPECT_EQ(DecodeBase64("TQ=="), "M");
    EXPECT_EQ(DecodeBase64(" TW\r\nFu\n"), "Man");
    // The values 62, 63 and 60 give the bytes 0xFB and 0xFF.
    EXPECT_EQ(DecodeBase64("+/8="), std::string("\xFB\xFF", 2));
    for (const char* bad : {"TWF", "T===", "TQ==TQ==", "TW-u", "=TWF", "TWFu=", "TQ=a"}) {
        EXPECT_THROW(DecodeBase64(bad), InvalidDataError) << bad;
    }
}

}  // namespace
}  // namespace QuendaLauncher
