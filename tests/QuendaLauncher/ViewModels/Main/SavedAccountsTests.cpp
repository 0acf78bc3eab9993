// The saved-account panel of the main view over a real vault in a test folder: its rows, the add
// and edit form, the selection Start uses, removal after the player confirms, the window of a
// running client, and the legacy launch account the settings remember.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "QuendaLauncher/Platform/ClientWindows.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Accounts/SecretProtector.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/ViewModels/Main/MainViewModelHarness.h"

namespace QuendaLauncher {
namespace {

using Testing::ProcessEventsUntil;

// Remembers the processes whose window was asked for, and answers as told.
class RecordingClientWindows final : public Platform::IClientWindows {
public:
    // The id is recorded before the answer is given, so a request answered with false counts too.
    // Ready starts false, which makes "window not ready" the default outcome until a test sets it.
    bool BringToFront(std::int32_t processId) override {
        Asked.push_back(processId);
        return Ready;
    }
    std::vector<std::int32_t> Asked;
    bool Ready = false;
};

// The older account list held in memory; saves are counted.
class FakeAccounts final : public IAccountService {
public:
    std::vector<AccountModel> LoadAccounts() override { return Stored; }
    void SaveAccounts(const std::vector<AccountModel>& accounts) override {
        Stored = accounts;
        // Counted only after the list is stored: a test that waits for Saves to reach a number and
        // then reads Stored sees the list of that save. Swapping the two lines would let the wait
        // end too early.
        ++Saves;
    }
    AccountModel AddAccount(std::string_view, std::string_view, std::string_view) override {
        throw InvalidOperationError("not used");
    }
    void RemoveAccount(std::string_view) override {}
    // The first flagged account wins, otherwise the first in the list, and an empty list gives no
    // account. With a1 unflagged and b2 flagged the answer is b2, although a1 comes first.
    std::optional<AccountModel> GetDefaultAccount(const std::vector<AccountModel>& accounts) override {
        for (const AccountModel& account : accounts) {
            if (account.IsDefault) {
                return account;
            }
        }
        return accounts.empty() ? std::nullopt : std::optional(accounts.front());
    }
    std::vector<std::string> BuildLaunchArguments(const AccountModel*) override { return {}; }

    std::vector<AccountModel> Stored;
    std::atomic<int> Saves{0};
};

AccountModel Legacy(std::string id, std::string login, bool isDefault = false) {
    AccountModel account;
    account.Id = std::move(id);
    account.Username = std::move(login);
    account.IsDefault = isDefault;
    return account;
}

class SavedAccountsTest : public Testing::MainViewModelHarness {
protected:
    // The view model's work reads the vault and the fakes below: it goes before them.
    ~SavedAccountsTest() override { model.reset(); }

    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        // The vault is handed over as a callback that reads the member when it is called, so a
        // test can reset vault before the first Model() and the view model then gets a null
        // pointer. The accounts and windows below are passed as the shared fakes themselves, which
        // lets the tests inspect them afterwards.
        services.SavedAccountVault = [this] { return vault; };
        services.Accounts = accounts;
        services.ClientWindows = windows;
        return services;
    }

    const MainViewModel::SavedAccountRow& Row(std::size_t index) {
        // at() turns a missing row into an exception that fails the test, instead of undefined
        // behaviour.
        return Model().SavedAccountRowList().at(index);
    }
    QVariant RowOf(const std::string& id) { return QString::fromStdString(id); }
    std::vector<std::string> Labels() {
        std::vector<std::string> labels;
        for (const auto& row : Model().SavedAccountRowList()) {
            labels.push_back(row.Entry.DisplayLabel());
        }
        return labels;
    }

    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the folder also outlives the vault that works in it.
    Testing::TempDirectory temp;
    Platform::ScopedKnownFolderRoot user{temp / "user"};
    std::shared_ptr<SavedAccountVault> vault = std::make_shared<SavedAccountVault>(
        temp / "data", std::make_shared<UserSecretProtector>(std::string(SavedAccountVault::Entropy)), clock);
    std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
    std::shared_ptr<RecordingClientWindows> windows = std::make_shared<RecordingClientWindows>();
};

TEST_F(SavedAccountsTest, RowsShowTheVaultAndSelectingDecidesWhoStartLogsInAs) {
    const SavedAccountEntry main = vault->Add("Main", "ann", "secret", "3");
    // The empty label makes the row fall back to the login, which is why the expected labels are
    // "Main" and "bob".
    const SavedAccountEntry alt = vault->Add("", "bob", "secret", "");
    Model();
    Drain();
    ASSERT_EQ(Labels(), (std::vector<std::string>{"Main", "bob"}));
    EXPECT_EQ(Model().PlayLoginText(), "Game window");

    // The character slot shows only for 1..8.
    const std::pair<std::string, std::string> details[] = {
        {"3", "Login: ann  \u00B7  Character 3"},
        {"9", "Login: ann"},
        {"0", "Login: ann"},
        {"x2", "Login: ann"},
        {"", "Login: ann"},
    };
    // Only the character differs between the rows, and it is changed on a copy of the entry, so
    // the vault is not touched. 3 lies in the range and adds the suffix; 9 is above it, 0 below
    // it, x2 is not a number and the last is empty, so these four show the login alone.
    for (const auto& [character, text] : details) {
        MainViewModel::SavedAccountRow row{main};
        row.Entry.Character = character;
        EXPECT_EQ(row.DetailText(), text) << character;
    }

    Model().SelectSavedAccount(RowOf(alt.Id));
    EXPECT_TRUE(Row(1).IsSelected);
    EXPECT_FALSE(Row(0).IsSelected);
    EXPECT_EQ(Model().PlayLoginText(), "bob");
    EXPECT_EQ(Model().AccountsNotice(), "Start now logs in as bob.");
    // The choice has to reach the vault and not just the row flags; the second click below must
    // clear it there as well.
    EXPECT_EQ(vault->GetSelected()->Id, alt.Id);

    // A second click returns Start to the game's own login window.
    Model().SelectSavedAccount(RowOf(alt.Id));
    EXPECT_FALSE(Row(1).IsSelected);
    EXPECT_EQ(Model().PlayLoginText(), "Game window");
    EXPECT_EQ(Model().AccountsNotice(), "Start now opens the game login window.");
    EXPECT_FALSE(vault->GetSelected());
}

TEST_F(SavedAccountsTest, TheFormAddsAndEditsAndKeepsWhatThePlayerTypedOnARefusal) {
    Model();
    Drain();
    Model().StartAddSavedAccount();
    EXPECT_TRUE(Model().IsAccountFormOpen());
    EXPECT_EQ(Model().AccountFormTitle(), "ADD ACCOUNT");
    Model().SetAccountFormLabel("Main");
    Model().SetAccountFormUsername("ann");
    Model().SetAccountFormPassword("first secret");
    Model().SetAccountFormCharacter("2");
    Model().SaveSavedAccountForm();
    EXPECT_FALSE(Model().IsAccountFormOpen());
    // After a successful save the typed password must not remain in the form.
    EXPECT_TRUE(Model().AccountFormPassword().isEmpty());
    ASSERT_EQ(Labels(), std::vector<std::string>{"Main"});

    // The same login again is refused with the vault's own words; the form keeps the text.
    Model().StartAddSavedAccount();
    Model().SetAccountFormUsername("ann");
    Model().SetAccountFormPassword("other");
    Model().SaveSavedAccountForm();
    EXPECT_TRUE(Model().IsAccountFormOpen());
    EXPECT_EQ(Model().AccountsNotice(), "This login is already saved. Use Edit to change it.");
    EXPECT_EQ(Model().AccountFormUsername(), "ann");
    // Closes the refused form, so the edit below starts from the stored entry and not from the
    // rejected text.
    Model().CancelSavedAccountForm();

    // An edit with an empty password keeps the stored one.
    const std::string id = Row(0).Entry.Id;
    Model().EditSavedAccount(RowOf(id));
    EXPECT_EQ(Model().AccountFormTitle(), "EDIT ACCOUNT");
    EXPECT_EQ(Model().AccountFormPasswordHint(), "New password (leave empty to keep)");
    EXPECT_EQ(Model().AccountFormUsername(), "ann");
    EXPECT_EQ(Model().AccountFormCharacter(), "2");
    Model().SetAccountFormLabel("Renamed");
    Model().SaveSavedAccountForm();
    EXPECT_FALSE(Model().IsAccountFormOpen());
    ASSERT_EQ(Labels(), std::vector<std::string>{"Renamed"});
    // The password was not set after the edit was opened, so the renamed entry must still reveal
    // the one from the first save.
    EXPECT_EQ(vault->RevealPassword(Row(0).Entry), "first secret");
}

TEST_F(SavedAccountsTest, RemovalAsksFirstAndClosesTheFormOfTheRemovedEntry) {
    const SavedAccountEntry main = vault->Add("Main", "ann", "secret", "");
    Model();
    Drain();
    // Starts the removal and returns once its question is open, leaving the answer to the caller.
    // Exactly one open dialog is expected, so an earlier question must be answered before this is
    // called again.
    const auto remove = [&] {
        Model().RemoveSavedAccountCommand()->execute(RowOf(main.Id));
        ASSERT_TRUE(ProcessEventsUntil([&] { return dialogs->OpenCount() == 1; }));
    };

    remove();
    // This refers into the recorded dialogs, so it is read only before the second removal adds
    // another one.
    const MessageDialogRequest& asked = dialogs->Dialogs.back().Request;
    EXPECT_EQ(asked.Title, "Remove Saved Account");
    EXPECT_EQ(
        asked.Message,
        "Remove \"Main\" from this PC?\n\nIts saved login and password are deleted from the launcher. Game "
        "windows that are already running stay open.");
    EXPECT_EQ(asked.Buttons, MessageDialogButtons::YesNo);
    EXPECT_EQ(asked.Kind, MessageDialogKind::Warning);
    dialogs->Answer(MessageDialogResult::No);
    Drain();
    EXPECT_EQ(vault->GetAccounts().size(), 1u);

    // Opens the form on the same entry, so that the confirmed removal has a form to close.
    Model().EditSavedAccount(RowOf(main.Id));
    remove();
    dialogs->Answer(MessageDialogResult::Yes);
    // The notice marks the end of the removal; the vault, the rows and the form are checked only
    // after it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Model().AccountsNotice() == "Removed: Main."; }));
    EXPECT_TRUE(vault->GetAccounts().empty());
    EXPECT_TRUE(Model().SavedAccountRowList().empty());
    EXPECT_FALSE(Model().IsAccountFormOpen());
}

TEST_F(SavedAccountsTest, ARunningClientsWindowIsAskedForThroughThePlatform) {
    const SavedAccountEntry main = vault->Add("Main", "ann", "secret", "");
    Model();
    Drain();
    // This test's own process stands for a running client of the entry.
    Model().TrackRunningClient(::getpid(), main);
    EXPECT_TRUE(Row(0).IsRunning);

    Model().ShowSavedAccountWindow(RowOf(main.Id));
    // The row is addressed by its entry id, yet the platform must receive the process id that was
    // tracked for that entry.
    EXPECT_EQ(windows->Asked, std::vector<std::int32_t>{::getpid()});
    EXPECT_EQ(Model().AccountsNotice(), "The window of Main is not ready yet. Try again in a few seconds.");

    windows->Ready = true;
    // Clears the first notice, so the empty text checked below proves that a successful request
    // writes none.
    Model().SetAccountsNotice({});
    Model().ShowSavedAccountWindow(RowOf(main.Id));
    EXPECT_EQ(windows->Asked.size(), 2u);
    EXPECT_TRUE(Model().AccountsNotice().isEmpty());
}

TEST_F(SavedAccountsTest, ThePreferredLegacyAccountComesFromTheSettingsAndAChoiceIsKept) {
    // The flagged account is deliberately second: choosing b2 shows that the flag decides and not
    // the position.
    accounts->Stored = {Legacy("a1", "ann"), Legacy("b2", "bob", true)};
    settings->UpdateSettings([](SettingsModel& model) {
        model.preferredAuthMode = std::string("account");
        model.preferredAccountId = std::string("gone");
    });
    Model();
    // Three options are the "No account" choice plus the two stored accounts.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Model().AuthOptionList().size() == 3; }));
    // An id that no longer exists prefers the list's default account; rebuilding writes nothing.
    ASSERT_TRUE(Model().SelectedAccountModel());
    EXPECT_EQ(Model().SelectedAccountModel()->Id, "b2");
    EXPECT_EQ(Model().AuthOptionList().front().Label, "No account");
    EXPECT_EQ(settings->Settings()->preferredAccountId, std::string("gone"));
    EXPECT_EQ(accounts->Saves, 0);

    Model().SelectAuthOption(QStringLiteral("a1"));
    // Waits for the save before the settings and flags are read. Choosing a1 must move the default
    // flag from b2 to a1, so that one account holds it.
    ASSERT_TRUE(ProcessEventsUntil([&] { return accounts->Saves == 1; }));
    EXPECT_EQ(settings->Settings()->preferredAuthMode, std::string("account"));
    EXPECT_EQ(settings->Settings()->preferredAccountId, std::string("a1"));
    EXPECT_TRUE(accounts->Stored[0].IsDefault);
    EXPECT_FALSE(accounts->Stored[1].IsDefault);

    // Choosing no account is kept too: it saves the list a second time and switches the mode to
    // none.
    Model().SelectAuthOption(QStringLiteral("none"));
    ASSERT_TRUE(ProcessEventsUntil([&] { return accounts->Saves == 2; }));
    EXPECT_EQ(settings->Settings()->preferredAuthMode, std::string("none"));
    EXPECT_FALSE(Model().SelectedAccountModel());
}

TEST_F(SavedAccountsTest, AVaultThatCannotBeOpenedSaysWhyAndRefusesToAdd) {
    // Reset before the first Model(), so the callback in Services() hands out a null vault from
    // the start.
    vault.reset();
    Model();
    Drain();
    EXPECT_EQ(Model().AccountsNotice(), "Saved accounts are not available in this launcher.");
    EXPECT_FALSE(Model().CanAddSavedAccount());
    // Called directly although adding is reported as unavailable: the method itself must refuse
    // and leave the form closed.
    Model().StartAddSavedAccount();
    EXPECT_FALSE(Model().IsAccountFormOpen());
}

}  // namespace
}  // namespace QuendaLauncher
