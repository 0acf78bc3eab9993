/*
 * Drives the account list's view model over an account service that writes to a temporary folder,
 * with fake settings beside it. A test puts the launch mode into the settings, builds a model with
 * Make, and drains after each command so that the background work and its return to the UI thread
 * are finished before anything is read. Which account is the default follows from the settings, so
 * the tests compare the marks in the list with the stored mode and id. Accounts outlive a model: a
 * later one over the same service loads what an earlier one saved.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "QuendaLauncher/Utils/TimerQueue.h"
#include "QuendaLauncher/ViewModels/Accounts/AccountManagerViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/Dispatcher.h"
#include "fixtures/FakeSettingsService.h"
#include "fixtures/ProcessEvents.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

// Protects by inverting every byte: enough for the account file's round trip.
class InvertingProtector final : public ISecretProtector {
public:
    std::vector<std::uint8_t> Protect(std::span<const std::uint8_t> plain) override { return Invert(plain); }
    std::vector<std::uint8_t> Unprotect(std::span<const std::uint8_t> bytes) override {
        return Invert(bytes);
    }

private:
    // Inversion undoes itself, 0x41 to 0xBE and back to 0x41, so one function serves both
    // directions. Empty input gives empty output.
    static std::vector<std::uint8_t> Invert(std::span<const std::uint8_t> bytes) {
        std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
        for (auto& b : out) {
            // ~ works on an int, so the result is cut back to one byte: ~0x0F is -16, stored as
            // 0xF0.
            b = static_cast<std::uint8_t>(~b);
        }
        return out;
    }
};

class AccountManager : public ::testing::Test {
protected:
    ManualClock clock;
    // With one worker no two pool tasks overlap, so the marker task in Drain cannot run beside a
    // task of the model.
    ThreadPool pool{1};
    TimerQueue timers{clock};
    Dispatcher ui;
    Testing::TempDirectory temp;
    std::shared_ptr<AccountService> accounts =
        std::make_shared<AccountService>(temp.Path(), std::make_shared<InvertingProtector>(), clock);
    std::shared_ptr<Testing::FakeSettingsService> settings = std::make_shared<Testing::FakeSettingsService>();

    // Sends a marker along the path the model's work takes, through the pool and then the UI
    // thread, and pumps events until it arrives. One round covers one such trip; the four rounds
    // leave room for work that starts further work when it comes back.
    void Drain() {
        for (int round = 0; round < 4; ++round) {
            bool reached = false;
            pool.Submit([&] { ui.Post([&] { reached = true; }); }).wait();
            Testing::ProcessEventsUntil([&] { return reached; });
        }
    }

    // Passes on the service the fixture holds at the time of the call, so a test can exchange it
    // between two models. The drain lets the first load end before the model is handed out.
    std::unique_ptr<AccountManagerViewModel> Make() {
        auto model = std::make_unique<AccountManagerViewModel>(ViewModelContext{ui, pool, timers, {}},
                                                               accounts, settings);
        Drain();
        return model;
    }

    // Checks nothing itself: callers look at the list afterwards. The name may be empty, the login
    // may not.
    void Add(AccountManagerViewModel& model, const char* name, const char* login) {
        model.SetNewDisplayName(name);
        model.SetNewUsername(login);
        model.SetNewPassword("secret");
        model.AddAccountCommand()->execute();
        Drain();
    }

    // Keeps the order of the list, so one comparison shows both which account is marked and that
    // no other is.
    std::vector<bool> Marks(const AccountManagerViewModel& model) const {
        std::vector<bool> marks;
        for (const auto& account : model.Accounts()) {
            marks.push_back(account.IsDefault);
        }
        return marks;
    }

    std::string Mode() const { return *settings->Settings()->preferredAuthMode; }
    std::string PreferredId() const { return *settings->Settings()->preferredAccountId; }
};

TEST_F(AccountManager, TheFirstAccountBecomesTheDefaultUnlessLaunchesGoWithoutOne) {
    settings->UpdateSettings([](SettingsModel& s) { s.preferredAuthMode = "account"; });
    auto model = Make();
    ASSERT_TRUE(model->IsLoaded());
    Add(*model, "Main", "hero");
    ASSERT_EQ(model->Accounts().size(), 1u);
    EXPECT_EQ(model->StatusMessage(), "Account added");
    EXPECT_EQ(Marks(*model), (std::vector<bool>{true}));
    EXPECT_EQ(Mode(), "account");
    EXPECT_EQ(PreferredId(), model->Accounts()[0].Id);
    EXPECT_TRUE(model->NewUsername().isEmpty());

    // With "none" an added account is not the default and the settings keep "none".
    Testing::TempDirectory other;
    accounts = std::make_shared<AccountService>(other.Path(), std::make_shared<InvertingProtector>(), clock);
    settings->UpdateSettings([](SettingsModel& s) {
        s.preferredAuthMode = "none";
        // The first half left the id of "hero" here, and both models share the settings, so it is
        // cleared by hand.
        s.preferredAccountId = std::string();
    });
    auto none = Make();
    Add(*none, "", "alt");
    EXPECT_EQ(Marks(*none), (std::vector<bool>{false}));
    EXPECT_EQ(Mode(), "none");
}

TEST_F(AccountManager, TheDefaultFollowsTheSettingsAndRemovingItLaunchesWithoutAnAccount) {
    settings->UpdateSettings([](SettingsModel& s) { s.preferredAuthMode = "account"; });
    {
        // This model is gone before the next is built, so the three accounts can only come back
        // from what was saved.
        auto model = Make();
        Add(*model, "One", "first");
        Add(*model, "Two", "second");
        Add(*model, "Three", "third");
    }
    // A preferred id that names no account falls back to the first account.
    settings->UpdateSettings([](SettingsModel& s) { s.preferredAccountId = "gone"; });
    auto model = Make();
    ASSERT_EQ(model->Accounts().size(), 3u);
    EXPECT_EQ(Marks(*model), (std::vector<bool>{true, false, false}));

    // Copied, because the removal below changes the list the id comes from.
    const std::string second = model->Accounts()[1].Id;
    model->SetDefaultCommand()->execute(QString::fromStdString(second));
    Drain();
    EXPECT_EQ(Marks(*model), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(PreferredId(), second);
    EXPECT_EQ(model->StatusMessage(), "Default account: Two (second)");

    model->RemoveAccountCommand()->execute(QString::fromStdString(second));
    Drain();
    EXPECT_EQ(model->Accounts().size(), 2u);
    // No neighbour takes over from a removed default: the mode turns to "none" instead. That
    // differs from the unknown id above, where the first account was marked.
    EXPECT_EQ(Marks(*model), (std::vector<bool>{false, false}));
    EXPECT_EQ(Mode(), "none");
    EXPECT_TRUE(model->IsNoAccountDefault());
    // Asks the service and not the model, to show that the removal was saved as well.
    EXPECT_EQ(accounts->LoadAccounts().size(), 2u);

    model->SetDefaultCommand()->execute(QString::fromStdString(model->Accounts()[0].Id));
    Drain();
    model->SetNoAccountDefaultCommand()->execute();
    Drain();
    EXPECT_EQ(Mode(), "none");
    EXPECT_EQ(PreferredId(), "");
    EXPECT_EQ(model->StatusMessage(), "Default launch: no account");

    // Removing the last account leaves no default either.
    model->SetDefaultCommand()->execute(QString::fromStdString(model->Accounts()[0].Id));
    Drain();
    // The braces copy both ids before the first removal. The default, at index 0, goes last, so
    // the final step removes the only account while it is the default.
    for (const std::string id : {model->Accounts()[1].Id, model->Accounts()[0].Id}) {
        model->RemoveAccountCommand()->execute(QString::fromStdString(id));
        Drain();
    }
    EXPECT_TRUE(model->Accounts().empty());
    EXPECT_EQ(Mode(), "none");
}

TEST_F(AccountManager, AddingNeedsALoginAndAPasswordAndALoadedList) {
    auto model = Make();
    // Blanks alone count as no entry, for the login as for the password.
    const struct {
        const char* Login;
        const char* Password;
        bool CanAdd;
    } cases[] = {{"hero", "secret", true}, {"   ", "secret", false}, {"hero", "  ", false}, {"", "", false}};
    for (const auto& c : cases) {
        model->SetNewUsername(c.Login);
        model->SetNewPassword(c.Password);
        EXPECT_EQ(model->AddAccountCommand()->CanExecute(), c.CanAdd) << c.Login << "/" << c.Password;
    }

    // An unreadable account file keeps every command off and is left as it was.
    Testing::WriteText(accounts->FilePath(), "{ not json");
    auto unreadable = Make();
    EXPECT_FALSE(unreadable->IsLoaded());
    EXPECT_TRUE(unreadable->StatusMessage().startsWith(
        "Saved accounts could not be loaded. The original file has been kept. "));
    // Login and password are both filled in, so only the failed load can be what keeps the command
    // off.
    unreadable->SetNewUsername("hero");
    unreadable->SetNewPassword("secret");
    EXPECT_FALSE(unreadable->AddAccountCommand()->CanExecute());
    EXPECT_FALSE(unreadable->SetNoAccountDefaultCommand()->CanExecute());
    EXPECT_EQ(Testing::ReadText(accounts->FilePath()), "{ not json");
}

}  // namespace
}  // namespace QuendaLauncher
