/*
 * Checks how the Smart App Control state is read from the machine hive and worded in the message
 * for a blocked game start. The cases rewrite one file under the same store, so each read has to
 * see the current content. Dwords with a name give that name, another number gives its digits, and
 * a missing or unreadable value gives none, not an exception.
 */
#include "QuendaLauncher/Utils/SmartAppControlState.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using Testing::TempDirectory;
using Testing::WriteText;

TEST(SmartAppControlState, ReadsThePolicyStateFromTheMachineHive) {
    // The type matters as much as the number: 1 is "on" as a dword but none as a string or a
    // qword.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"type": "dword", "value": 0})", "off"},
        {R"({"type": "dword", "value": 1})", "on"},
        {R"({"type": "dword", "value": 2})", "evaluation"},
        {R"({"type": "dword", "value": 7})", "7"},
        {R"({"type": "string", "value": "1"})", std::nullopt},
        {R"({"type": "qword", "value": 1})", std::nullopt},
    };
    TempDirectory temp;
    const RegistryStore machine(RegistryHive::LocalMachine, temp.Path());
    for (const auto& [value, state] : cases) {
        WriteText(
            temp / "local-machine.json",
            R"({"SYSTEM\\CurrentControlSet\\Control\\CI\\Policy": {"VerifiedAndReputablePolicyState": )" +
                value + "}}");
        EXPECT_EQ(SmartAppControlState::Read(machine), state) << value;
    }
    WriteText(temp / "local-machine.json", R"({"SYSTEM\\Other": {}})");
    EXPECT_EQ(SmartAppControlState::Read(machine), std::nullopt);
    fs::remove(temp / "local-machine.json");
    EXPECT_EQ(SmartAppControlState::Read(machine), std::nullopt);
    WriteText(temp / "local-machine.json", R"({"type": "dword", "value": 1})");
    // Every file operation fails with EACCES from here to the end of the test, and the read must
    // not let that error out.
    Platform::ScopedFileFault denied([](Platform::FileOperation, const fs::path&) { return EACCES; });
    EXPECT_EQ(SmartAppControlState::Read(machine), std::nullopt);

    EXPECT_EQ(SmartAppControlState::BlockedStartMessage("evaluation"),
              "Game start blocked by Windows; Smart App Control: evaluation");
    EXPECT_EQ(SmartAppControlState::BlockedStartMessage(std::nullopt),
              "Game start blocked by Windows; Smart App Control: n/a");
}

}  // namespace
}  // namespace QuendaLauncher
