/*
 * Opens addresses through a recording process starter and checks that each accepted one starts the
 * desktop's opener with the address as its single argument, while a refused one throws and starts
 * nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/AddressOpener.h"

namespace QuendaLauncher::Platform {
namespace {

// Entries at the same index in both lists belong to one start.
struct StartedPrograms final : IProcessStarter {
    std::int32_t Start(const ProcessStartInfo& info) override {
        Programs.push_back(info.Program.string());
        Arguments.push_back(info.Arguments);
        return 1;
    }
    std::vector<std::string> Programs;
    std::vector<std::vector<std::string>> Arguments;
};

TEST(ShellAddressOpener, HandsAWebAddressToTheDesktopsOpenerAndRefusesAnythingElse) {
    StartedPrograms started;
    ShellAddressOpener opener(started);
    opener.Open("https://site.example.test/account#invites");
    opener.Open("HTTP://site.example.test/");
    EXPECT_EQ(started.Programs, (std::vector<std::string>{"/usr/bin/xdg-open", "/usr/bin/xdg-open"}));
    EXPECT_EQ(started.Arguments,
              (std::vector<std::vector<std::string>>{{"https://site.example.test/account#invites"},
                                                     {"HTTP://site.example.test/"}}));

    // The last two begin like good addresses, so checking the scheme is not enough: a space or
    // line break refuses them too.
    for (const std::string address : {"", "file:///etc/passwd", "/usr/bin/xterm", "-e https://x.test",
                                      "https://site.example.test/a b", "https://site.example.test/\n"}) {
        EXPECT_THROW(opener.Open(address), ArgumentError) << address;
    }
    EXPECT_EQ(started.Programs.size(), 2u);
}

}  // namespace
}  // namespace QuendaLauncher::Platform
