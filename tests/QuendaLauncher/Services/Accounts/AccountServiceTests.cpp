// The legacy account store over a real data folder and the real per-user data protection.
#include "QuendaLauncher/Services/Accounts/AccountService.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using Testing::ReadText;
using Testing::WriteText;
using State = StoredPassword::State;

// Gives the form in which a LegacyPlain password is stored: base64 over the raw bytes with no
// protection. For example "legacy pw" becomes "bGVnYWN5IHB3", which ReadPassword can turn back
// without any key.
std::string Base64Of(std::string_view text) {
    return ToBase64(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Members are initialised in the order they are declared and destroyed in reverse. The service
// needs data and clock, and data needs temp, so moving a member up or down can hand the service
// something not yet constructed.
class AccountServiceTest : public testing::Test {
protected:
    // Builds an account in memory without going through the store, so a test can choose the exact
    // stored password text. The id is derived from the username ("player" gives "id-player"), and
    // that must happen before the username is moved from.
    AccountModel Account(std::string username, std::string encryptedPassword) {
        AccountModel account;
        account.Id = "id-" + username;
        account.Username = std::move(username);
        account.EncryptedPassword = std::move(encryptedPassword);
        return account;
    }

    Testing::TempDirectory temp;
    // Stands for one signed-in user. What the protector encrypts while this root is in force
    // cannot be read under another root, which a later test uses to imitate a second user.
    Platform::ScopedKnownFolderRoot user{temp / "ann"};
    ManualClock clock;
    fs::path data = temp / "data";
    AccountService service{data, std::make_shared<UserSecretProtector>(), clock};
};

TEST_F(AccountServiceTest, AddsAndRemovesWithABackupOfThePreviousFile) {
    // A missing file counts as an empty list and not as a failed load, so the store stays writable
    // and the first add can go ahead.
    EXPECT_TRUE(service.LoadAccounts().empty());
    // The spaces around the name and the login are trimmed, as the display text "Main (player)"
    // shows.
    const AccountModel first = service.AddAccount(" Main ", " player ", "secret pw");
    EXPECT_TRUE(first.IsDefault);
    EXPECT_EQ(first.DisplayText(), "Main (player)");
    EXPECT_EQ(first.Id.size(), 36u);
    // The backup is made from the file being replaced. The first save replaces nothing, so there
    // is no backup yet.
    EXPECT_FALSE(fs::exists(service.BackupPath()));
    // Kept as the exact bytes the backup must hold after the next save.
    const std::string firstFile = ReadText(service.FilePath());
    EXPECT_EQ(firstFile.find("secret pw"), std::string::npos);
    // The default flag lives in the returned model and is not stored under either spelling. After
    // a reload no account is marked, so GetDefaultAccount has to fall back to the first in the
    // list.
    EXPECT_EQ(firstFile.find("IsDefault"), std::string::npos);
    EXPECT_EQ(firstFile.find("isDefault"), std::string::npos);

    // An empty password skips encryption and is stored as an empty string, which reads back as
    // State::None. With an empty name the display text is the login alone.
    const AccountModel second = service.AddAccount("", "other", "");
    EXPECT_FALSE(second.IsDefault);
    EXPECT_EQ(second.EncryptedPassword, "");
    EXPECT_EQ(second.DisplayText(), "other");
    EXPECT_EQ(ReadText(service.BackupPath()), firstFile);

    const auto accounts = service.LoadAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(service.ReadPassword(accounts[0]).Text, "secret pw");
    EXPECT_EQ(service.ReadPassword(accounts[0]).Kind, State::Protected);
    EXPECT_EQ(service.ReadPassword(accounts[1]).Kind, State::None);
    const auto document = nlohmann::ordered_json::parse(ReadText(service.FilePath()));
    // Nothing has advanced the manual clock since the add, so the current time is still the
    // creation time.
    EXPECT_EQ(document[0]["createdAt"], DateTime::FromUtc(clock.UtcNow()).ToIso8601());
    EXPECT_EQ(service.GetDefaultAccount(accounts)->Id, first.Id) << "the first account when none is marked";

    const std::string beforeRemoval = ReadText(service.FilePath());
    // Removing an unknown id neither throws nor changes the file.
    service.RemoveAccount("missing");
    EXPECT_EQ(ReadText(service.FilePath()), beforeRemoval);
    service.RemoveAccount(first.Id);
    EXPECT_EQ(service.LoadAccounts().size(), 1u);
    // The backup is one save behind: it still lists both accounts while the file lists one.
    EXPECT_EQ(ReadText(service.BackupPath()), beforeRemoval);
}

TEST_F(AccountServiceTest, TheAccountFilesAndTheirTemporariesAreTheUsersAlone) {
    // The temporaries are looked at just before each is renamed into place.
    std::map<std::string, unsigned> temporaryModes;
    // The fault hook serves as an observer here. It runs before each file operation and returns 0,
    // which lets the operation go on, whereas an errno value would make it fail.
    Platform::ScopedFileFault watch([&](Platform::FileOperation operation, const fs::path& path) {
        if (operation == Platform::FileOperation::Move) {
            for (const auto& entry : fs::directory_iterator(path.parent_path())) {
                if (entry.path().extension() == ".tmp") {
                    // The key is the name the temporary is about to receive, because the hook is
                    // given the destination of the move. Repeated saves overwrite the same key, so
                    // two adds leave one entry per final name.
                    temporaryModes[path.filename().string()] = Testing::PermissionBits(entry.path());
                }
            }
        }
        return 0;
    });
    service.AddAccount("", "first", "pw");
    // The second add is what creates the backup. With one add the map and the backup check below
    // would have nothing to look at.
    service.AddAccount("", "second", "pw");

    // The leading 0 makes these octal: 0700 gives the owner full access to the folder, 0600 gives
    // the owner read and write on a file, and group and others get nothing.
    EXPECT_EQ(Testing::PermissionBits(data), 0700u);
    EXPECT_EQ(Testing::PermissionBits(service.FilePath()), 0600u);
    EXPECT_EQ(Testing::PermissionBits(service.BackupPath()), 0600u);
    EXPECT_EQ(temporaryModes,
              (std::map<std::string, unsigned>{{"accounts.json", 0600u}, {"accounts.json.bak", 0600u}}));
}

TEST_F(AccountServiceTest, TheSaveThatProtectsALegacyPasswordLeavesNoPlainCopy) {
    const std::string plain = Base64Of("legacy pw");
    const std::string file = "[{\"id\": \"a\", \"username\": \"player\", \"encryptedPassword\": \"" + plain +
                             "\", \"createdAt\": \"2024-01-02T03:04:05Z\"}]";
    // File and backup both start with the plain password, so a save that protects the file but
    // leaves the old backup, or copies the old file over it, would fail the loop below.
    WriteText(service.FilePath(), file);
    WriteText(service.BackupPath(), file);

    // Loading hands back the plain entry, and the encryption happens on the way out in
    // SaveAccounts.
    service.SaveAccounts(service.LoadAccounts());

    for (const fs::path& path : {service.FilePath(), service.BackupPath()}) {
        EXPECT_EQ(ReadText(path).find(plain), std::string::npos) << path;
    }
    const auto backup = nlohmann::json::parse(ReadText(service.BackupPath()));
    ASSERT_EQ(backup.size(), 1u);
    EXPECT_EQ(backup[0]["id"], "a") << "the backup still holds the previous list";
    EXPECT_EQ(backup[0]["createdAt"], "2024-01-02T03:04:05Z");
    // ReadPassword takes an account, so the backup's password is wrapped in one. This shows the
    // backup was re-encrypted and not just emptied: the old password can still be recovered from
    // it.
    const StoredPassword kept = service.ReadPassword(Account("player", backup[0]["encryptedPassword"]));
    EXPECT_EQ(kept.Kind, State::Protected);
    EXPECT_EQ(kept.Text, "legacy pw");
    // An exact listing also catches a temporary left behind in the folder.
    EXPECT_EQ(Testing::FileNames(data), (std::vector<std::string>{"accounts.json", "accounts.json.bak"}));

    // Once nothing plain is left, the backup is again the previous file byte for byte.
    const std::string protectedFile = ReadText(service.FilePath());
    service.SaveAccounts(service.LoadAccounts());
    EXPECT_EQ(ReadText(service.BackupPath()), protectedFile);
}

TEST_F(AccountServiceTest, AnUnreadableFileMakesTheStoreReadOnlyUntilALoadSucceeds) {
    const std::string reloadMessage =
        "Your saved accounts could not be read. Reload them successfully before saving changes. The account "
        "file "
        "and its backup have been preserved.";
    // Four ways to be unreadable: valid JSON that is not a list, a list cut short, an object in
    // place of a list, and a list whose element is not an object.
    for (const std::string content : {"null", "[{\"id\": ", "{\"id\": \"x\"}", "[5]"}) {
        WriteText(service.FilePath(), content);
        // This text is not JSON, so finding it intact afterwards shows that the failed load and
        // the refused saves did not touch the backup.
        WriteText(service.BackupPath(), "backup");
        try {
            service.LoadAccounts();
            ADD_FAILURE() << content;
        } catch (const IoError& failure) {
            EXPECT_STREQ(failure.what(),
                         "Your saved accounts could not be read. The account file has been preserved.");
        }
        // After a failed load the in-memory list is not the user's real list, so writing it would
        // replace accounts that might still be recovered. Adding and saving are therefore both
        // refused.
        EXPECT_THROW(service.AddAccount("", "login", "pw"), IoError);
        try {
            service.SaveAccounts({});
            ADD_FAILURE() << content;
        } catch (const IoError& failure) {
            // EXPECT_EQ compares text here because one side is a std::string. The check above has
            // two C strings, where it would compare pointers, hence EXPECT_STREQ.
            EXPECT_EQ(failure.what(), reloadMessage);
        }
        EXPECT_EQ(ReadText(service.FilePath()), content);
        EXPECT_EQ(ReadText(service.BackupPath()), "backup");
        EXPECT_EQ(Testing::FileNames(data), (std::vector<std::string>{"accounts.json", "accounts.json.bak"}));
    }
    // A load that succeeds lifts the block, even when the list it finds is empty.
    WriteText(service.FilePath(), "[]");
    EXPECT_TRUE(service.LoadAccounts().empty());
    service.AddAccount("", "login", "pw");
    EXPECT_EQ(service.LoadAccounts().size(), 1u);
}

TEST_F(AccountServiceTest, AProtectorFailureWritesNothing) {
    // Saved before the fault is set, so there is a previous file that could be damaged.
    service.AddAccount("", "first", "pw");
    const std::string before = ReadText(service.FilePath());
    // Returning true refuses the operation. Decryption is left working, so the failure comes from
    // encrypting the new password.
    Platform::ScopedDataProtectionFault refuse([](Platform::DataProtectionOperation operation) {
        return operation == Platform::DataProtectionOperation::Protect;
    });
    try {
        service.AddAccount("", "second", "pw");
        ADD_FAILURE();
    } catch (const AccountServiceError& failure) {
        EXPECT_STREQ(failure.what(), "Windows could not encrypt the password, so it was not saved.");
    }
    EXPECT_EQ(ReadText(service.FilePath()), before);
    // There is still no backup. The password is encrypted before any file is replaced, so a
    // refusal leaves the folder as the first save left it.
    EXPECT_EQ(Testing::FileNames(data), std::vector<std::string>{"accounts.json"});
}

TEST_F(AccountServiceTest, StoredPasswordsAreReadOnlyWhenTheyArePlausible) {
    std::string otherUsers;
    {
        // Encrypts under a second user root with the same folder and protector type. The block
        // ends the override, so the fixture's root applies again when the value is read.
        Platform::ScopedKnownFolderRoot bob(temp / "bob");
        otherUsers =
            AccountService(data, std::make_shared<UserSecretProtector>(), clock).EncryptPassword("bobs pw");
    }
    struct Case {
        std::string stored;
        State kind;
        std::string text;
    };
    // Text that decrypts is Protected. Otherwise the decoded bytes count as LegacyPlain if they
    // could be a password the game accepts. Bytes that are not UTF-8, a mix of both quote kinds, a
    // line break or text that is not base64 give Unreadable with empty text, so no garbage is
    // offered as a password.
    const Case cases[] = {
        {service.EncryptPassword("mine"), State::Protected, "mine"},
        {"", State::None, ""},
        {Base64Of("legacy pw"), State::LegacyPlain, "legacy pw"},
        {otherUsers, State::Unreadable, ""},
        {Base64Of(std::string("\x01\x02\xff\xfe", 4)), State::Unreadable, ""},
        {Base64Of("a'b\"c"), State::Unreadable, ""},
        {Base64Of("line\nbreak"), State::Unreadable, ""},
        {"not base64!", State::Unreadable, ""},
    };
    for (const Case& c : cases) {
        const StoredPassword password = service.ReadPassword(Account("player", c.stored));
        EXPECT_EQ(password.Kind, c.kind) << c.stored;
        EXPECT_EQ(password.Text, c.text) << c.stored;
    }

    // A plain password of an older build is protected at the next save.
    service.SaveAccounts({Account("player", Base64Of("legacy pw")), Account("other", otherUsers)});
    const auto accounts = service.LoadAccounts();
    EXPECT_NE(accounts[0].EncryptedPassword, Base64Of("legacy pw"));
    EXPECT_EQ(service.ReadPassword(accounts[0]).Kind, State::Protected);
    EXPECT_EQ(service.ReadPassword(accounts[0]).Text, "legacy pw");
    EXPECT_EQ(accounts[1].EncryptedPassword, otherUsers) << "what cannot be read is kept as it was";
}

TEST_F(AccountServiceTest, BuildsTheLegacyLaunchArgumentsOrRefusesThem) {
    const std::string marker(LaunchMarker);
    // Without an account the game still gets the marker, and no login arguments at all.
    EXPECT_EQ(service.BuildLaunchArguments(nullptr), std::vector<std::string>{marker});
    struct Case {
        std::string login;
        std::string stored;
        std::vector<std::string> expected;  // empty: refused
    };
    // A value is quoted only if it needs it: a space brings double quotes, and a double quote
    // inside brings single quotes, so it"s becomes 'it"s'. No quoting is left for a value with
    // both kinds, so it is refused, as are control characters and undecodable passwords. An empty
    // password is allowed and gives "pwd:", but an empty login is not.
    const Case cases[] = {
        {"player", service.EncryptPassword("secret"), {"game:cpw", "user:player", "pwd:secret", marker}},
        {"player", "", {"game:cpw", "user:player", "pwd:", marker}},
        {"two words",
         service.EncryptPassword("pass word"),
         {"game:cpw", "user:\"two words\"", "pwd:\"pass word\"", marker}},
        {"player", service.EncryptPassword("it\"s"), {"game:cpw", "user:player", "pwd:'it\"s'", marker}},
        {"player", Base64Of("legacy"), {"game:cpw", "user:player", "pwd:legacy", marker}},
        {"pl'a\"yer", service.EncryptPassword("secret"), {}},
        {"", service.EncryptPassword("secret"), {}},
        {"player", service.EncryptPassword("both ' and \""), {}},
        {"player", service.EncryptPassword("tab\there"), {}},
        {"player", Base64Of(std::string("\x01\xff", 2)), {}},
    };
    for (const Case& c : cases) {
        const AccountModel account = Account(c.login, c.stored);
        if (c.expected.empty()) {
            EXPECT_THROW(service.BuildLaunchArguments(&account), AccountServiceError) << c.login;
        } else {
            EXPECT_EQ(service.BuildLaunchArguments(&account), c.expected) << c.login;
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher
