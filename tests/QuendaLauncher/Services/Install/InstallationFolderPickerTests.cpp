/*
 * Checks how the address of a picked folder becomes a local path and how a pick reports its
 * result. The first test sends a table of addresses through Outcome, which folds a path or a
 * refusal into one string so that both fit the same column. The second runs Pick through PickWith,
 * which records what the two callbacks receive. A pick therefore ends in a path, an error text,
 * silence or an exception that passes through to the caller.
 */
#include "QuendaLauncher/Services/Install/InstallationFolderPicker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Picker = InstallationFolderPicker;

// An ArgumentError becomes text with a prefix that no expected path carries. An exception of
// another kind is not caught here and fails the test.
std::string Outcome(std::optional<std::string_view> address) {
    try {
        return Picker::GetLocalPath(address).string();
    } catch (const ArgumentError& refused) {
        return std::string("refused: ") + refused.what();
    }
}

TEST(InstallationFolderPicker, LocalPathOfAPickedAddress) {
    const std::string notLocal = "refused: " + std::string(Picker::NotLocalMessage);
    const std::string noPath = "refused: " + std::string(Picker::NoPathMessage);
    struct Case {
        std::optional<std::string_view> address;
        std::string outcome;
    };
    // Escapes are decoded: %20 becomes a space and %D0%B8 the two bytes of one UTF-8 letter. Query
    // and fragment are dropped, and a host other than localhost stays in front as //server. An
    // address that is absent, has another scheme or lacks a leading slash is not local. A file
    // address with nothing after the host, a %00 or a broken escape has no path.
    for (const auto& [address, outcome] : std::vector<Case>{
             {"file:///games/Tarnesk", "/games/Tarnesk"},
             {"FILE:///games/My%20Games/%D0%B8", "/games/My Games/\xD0\xB8"},
             {"file://localhost/games/x", "/games/x"},
             {"file:/games/x?query#part", "/games/x"},
             {"file://server/share/Tarnesk", "//server/share/Tarnesk"},
             {std::nullopt, notLocal},
             {"", notLocal},
             {"https://example.test/games", notLocal},
             {"games/Tarnesk", notLocal},
             {"file:games", notLocal},
             {"file://", noPath},
             {"file://server", noPath},
             {"file:///games/%00x", noPath},
             {"file:///games/%zz", noPath},
             {"file:///games/%4", noPath},
         }) {
        EXPECT_EQ(Outcome(address), outcome) << address.value_or("(none)");
    }
}

struct PickResult {
    std::vector<fs::path> paths;
    std::vector<std::string> errors;
};

// The callbacks write into a local by reference, so this works because Pick calls them before it
// returns.
PickResult PickWith(const std::function<std::optional<std::string>()>& picker) {
    PickResult result;
    Picker::Pick(
        picker, [&](const fs::path& path) { result.paths.push_back(path); },
        [&](const std::exception& failure) { result.errors.emplace_back(failure.what()); });
    return result;
}

TEST(InstallationFolderPicker, PickHandsOnThePathOrTheFailure) {
    const PickResult picked = PickWith([] { return std::optional<std::string>("file:///games/x"); });
    // Comparing the whole list also shows that the path was handed on once.
    EXPECT_EQ(picked.paths, std::vector<fs::path>{"/games/x"});
    EXPECT_TRUE(picked.errors.empty());

    // A cancelled picker, or one that fails with a cancellation, calls neither callback.
    for (const auto& cancelled : std::vector<std::function<std::optional<std::string>()>>{
             [] { return std::optional<std::string>(); },
             []() -> std::optional<std::string> { throw CancelledError("The pick was cancelled."); }}) {
        const PickResult result = PickWith(cancelled);
        EXPECT_TRUE(result.paths.empty());
        EXPECT_TRUE(result.errors.empty());
    }

    const PickResult notLocal = PickWith([] { return std::optional<std::string>("https://example.test/x"); });
    EXPECT_TRUE(notLocal.paths.empty());
    EXPECT_EQ(notLocal.errors, std::vector<std::string>{std::string(Picker::NotLocalMessage)});

    // Here the picker itself fails, before there is an address to convert, and its own text
    // reaches the error callback unchanged.
    const PickResult denied =
        PickWith([]() -> std::optional<std::string> { throw AccessDeniedError("denied"); });
    EXPECT_EQ(denied.errors, std::vector<std::string>{"denied"});

    // Failures outside the listed kinds reach the caller.
    EXPECT_THROW(PickWith([]() -> std::optional<std::string> { throw std::logic_error("bug"); }),
                 std::logic_error);
}

}  // namespace
}  // namespace QuendaLauncher
