/*
 * Checks how a list of changes is laid over an inherited environment of NAME=value strings, and
 * which changes are refused. Changes apply one after another, so a later one works on the result
 * of those before it. Whole lists are compared, which makes the position of each variable part of
 * the contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessStart.h"

namespace QuendaLauncher::Platform {
namespace {

TEST(ProcessStartEnvironment, ChangesApplyToTheInheritedEnvironmentInOrder) {
    const std::vector<std::string> inherited = {"HOME=/home/ann", "TARNESK_REFERRAL_CODE=old", "PATH=/bin",
                                                "LANG=C"};
    struct Case {
        const char* Name;
        std::vector<EnvironmentChange> Changes;
        std::vector<std::string> Expected;
    };
    // In the case that removes and then sets, the first change drops the old entry, so the second
    // finds nothing to replace and adds its value at the end, not at the old place.
    const Case cases[] = {
        {"no change", {}, inherited},
        {"a new variable comes last",
         {{"TARNESK_BOOTSTRAP", "Tarnesk.Launch.1"}},
         {"HOME=/home/ann", "TARNESK_REFERRAL_CODE=old", "PATH=/bin", "LANG=C",
          "TARNESK_BOOTSTRAP=Tarnesk.Launch.1"}},
        {"a set variable keeps its place",
         {{"PATH", "/usr/bin:/bin"}},
         {"HOME=/home/ann", "TARNESK_REFERRAL_CODE=old", "PATH=/usr/bin:/bin", "LANG=C"}},
        {"a removed variable is left out",
         {{"TARNESK_REFERRAL_CODE", std::nullopt}},
         {"HOME=/home/ann", "PATH=/bin", "LANG=C"}},
        {"removed first, then set",
         {{"TARNESK_REFERRAL_CODE", std::nullopt}, {"TARNESK_REFERRAL_CODE", "FRIEND"}},
         {"HOME=/home/ann", "PATH=/bin", "LANG=C", "TARNESK_REFERRAL_CODE=FRIEND"}},
        {"names are exact: a prefix is another variable",
         {{"PAT", std::nullopt}, {"LAN", "x"}},
         {"HOME=/home/ann", "TARNESK_REFERRAL_CODE=old", "PATH=/bin", "LANG=C", "LAN=x"}},
        {"an empty value is a value",
         {{"LANG", ""}},
         {"HOME=/home/ann", "TARNESK_REFERRAL_CODE=old", "PATH=/bin", "LANG="}},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(ApplyEnvironmentChanges(inherited, item.Changes), item.Expected) << item.Name;
    }

    // A variable the inherited environment lists twice ends up once.
    EXPECT_EQ(ApplyEnvironmentChanges({"A=1", "B=2", "A=3"}, {{"A", "4"}}),
              (std::vector<std::string>{"A=4", "B=2"}));
}

TEST(ProcessStartEnvironment, ANameOrValueThatWouldNameAnotherVariableIsRefused) {
    // An entry made from the name "A=B" and the value "x" would read "A=B=x", which is variable A
    // with the value "B=x". The explicit lengths keep the NUL inside the string; without them
    // "A\0B" would shrink to the valid name "A" and nothing would be refused.
    const std::vector<EnvironmentChange> refused[] = {
        {{"", "x"}},
        {{"A=B", "x"}},
        {{std::string("A\0B", 3), "x"}},
        {{"A", std::string("x\0B=y", 5)}},
    };
    for (const auto& changes : refused) {
        EXPECT_THROW(ApplyEnvironmentChanges({"A=1"}, changes), ArgumentError) << changes.front().Name;
    }
}

}  // namespace
}  // namespace QuendaLauncher::Platform
