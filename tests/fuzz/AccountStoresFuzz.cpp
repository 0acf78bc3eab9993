// The two account files as a player's disk may hold them after a crash, a hand edit, a disk fault
// or another program: the first byte picks the file, the rest is its content. Every operation
// gives a value or refuses with a launcher failure; a refused file is left exactly as it was;
// what was read is written back in a form that a second write keeps byte for byte; and a
// password the store protects never appears in the file as it was typed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;
namespace fs = std::filesystem;
using FuzzFailures::ReadOrRefuse;
using FuzzFailures::Require;

// The selectors of the readers, in the order the target runs them.
enum Kind : char { VaultFile, AccountsFile };

// The password a fuzz run stores; it must never reach a file as typed.
constexpr std::string_view Typed = "Fz-Typed-Secret-81";

// A protector without a key of the user: the bytes turned around behind a marker, so that what
// it protects does not read as typed and what it did not protect is refused.
class ReversingProtector final : public ISecretProtector {
public:
    std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) override {
        std::vector<std::uint8_t> bytes(plain.size() + 3);
        bytes[0] = 'f';
        bytes[1] = 'z';
        bytes[2] = ':';
        std::reverse_copy(plain.begin(), plain.end(), bytes.begin() + 3);
        return bytes;
    }
    std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> protectedBytes) override {
        if (protectedBytes.size() < 3 || protectedBytes[0] != 'f' || protectedBytes[1] != 'z' ||
            protectedBytes[2] != ':') {
            throw Platform::CryptographicError("not protected by this user");
        }
        return {protectedBytes.rbegin(), protectedBytes.rend() - 3};
    }
};

ManualClock& Clock() {
    static ManualClock clock;
    return clock;
}

void Vault(std::string_view bytes) {
    SavedAccountVault vault(FuzzScratch::FreshFolder("account-stores-fuzz", "data"),
                            std::make_shared<ReversingProtector>(), Clock());
    FuzzScratch::WriteAll(vault.FilePath(), bytes);
    const auto accounts = ReadOrRefuse([&] { return vault.GetAccounts(); });
    if (!accounts) {
        // A refused file is never written, whatever the operation.
        ReadOrRefuse([&] { return vault.Add("", "player", Typed, ""); });
        ReadOrRefuse([&] { return vault.Remove("x"); });
        vault.MarkPlayed("x");
        Require(FuzzScratch::ReadAll(vault.FilePath()) == bytes);
        return;
    }
    for (const SavedAccountEntry& entry : *accounts) {
        ReadOrRefuse([&] { return vault.RevealPassword(entry); });
        (void)entry.DisplayLabel();
    }
    ReadOrRefuse([&] { return vault.GetSelected(); });
    const auto added = ReadOrRefuse([&] { return vault.Add("Fuzz", "fuzz-player", Typed, ""); });
    if (!added) {
        return;  // a login already saved, or a full vault
    }
    Require(FuzzScratch::ReadAll(vault.FilePath()).find(Typed) == std::string::npos);
    Require(vault.RevealPassword(*added) == Typed);
    vault.Select(added->Id);
    const std::string once = FuzzScratch::ReadAll(vault.FilePath());
    vault.Select(added->Id);
    Require(FuzzScratch::ReadAll(vault.FilePath()) == once);
    Require(vault.GetAccounts().size() == accounts->size() + 1);
}

void Accounts(std::string_view bytes) {
    AccountService service(FuzzScratch::FreshFolder("account-stores-fuzz", "data"),
                           std::make_shared<ReversingProtector>(), Clock());
    FuzzScratch::WriteAll(service.FilePath(), bytes);
    const auto accounts = ReadOrRefuse([&] { return service.LoadAccounts(); });
    if (!accounts) {
        // After a refused load every save is refused too, and the file stays.
        ReadOrRefuse([&] { return service.AddAccount("Fuzz", "fuzz-player", Typed); });
        Require(FuzzScratch::ReadAll(service.FilePath()) == bytes);
        return;
    }
    for (const AccountModel& account : *accounts) {
        ReadOrRefuse([&] { return service.ReadPassword(account); });
        ReadOrRefuse([&] { return service.BuildLaunchArguments(&account); });
        (void)account.DisplayText();
    }
    ReadOrRefuse([&] { return service.GetDefaultAccount(*accounts); });
    if (!ReadOrRefuse([&] { return service.AddAccount("Fuzz", "fuzz-player", Typed); })) {
        return;
    }
    const std::string once = FuzzScratch::ReadAll(service.FilePath());
    Require(once.find(Typed) == std::string::npos);
    const auto again = service.LoadAccounts();
    Require(again.size() == accounts->size() + 1);
    service.SaveAccounts(again);
    Require(FuzzScratch::ReadAll(service.FilePath()) == once);
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    using namespace std::string_literals;
    return {
        SelectorSeed(VaultFile,
                     R"({"version":1,"accounts":[{"id":"a1","label":"Main","username":"ann","character":"2",)"
                     R"("protectedPassword":"Zno6d3A=","createdUtc":"2026-01-02T03:04:05Z",)"
                     R"("lastPlayedUtc":"9999-12-31T23:59:59.9999999+14:00"},null,{"username":"bob"}],)"
                     R"("selectedId":"a1"})"),
        SelectorSeed(VaultFile, R"({"version":2,"accounts":[]})"),
        SelectorSeed(
            VaultFile,
            "\xEF\xBB\xBF{\"accounts\":[{\"id\":\"x\",\"createdUtc\":\"0001-01-01T00:00:00-14:00\"}]}"),
        SelectorSeed(VaultFile, "\xFF\xFE{\0}\0"s),
        SelectorSeed(
            AccountsFile,
            R"([{"id":"a","displayName":"Main","username":"ann","encryptedPassword":"Zno6d3A=",)"
            R"("createdAt":"2026-01-02T03:04:05+02:00"},{"username":"o'b \"x","encryptedPassword":"plain"}])"),
        SelectorSeed(AccountsFile, R"([{"createdAt":"0001-01-01T00:00:00+14:00"},{"id":null}])"),
        SelectorSeed(AccountsFile, "[1,{\"username\":7}]"),
        SelectorSeed(AccountsFile, "null"),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunSelectedReader(data, size, {Vault, Accounts});
    return 0;
}
