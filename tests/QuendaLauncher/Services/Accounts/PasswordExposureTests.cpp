// A password never reaches a log line or an error report, on the paths that work and on those
// that fail.
#include <gtest/gtest.h>

#include <cerrno>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/DataProtection.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Accounts/AccountService.h"
#include "QuendaLauncher/Services/Accounts/GameLoginArguments.h"
#include "QuendaLauncher/Services/Accounts/SavedAccountVault.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Utils/Base64.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/ThreadPool.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;

// Stands in for the network: it keeps each report body for searching and answers 200, so the
// service sees a successful delivery.
class RecordingTransport : public IErrorReportTransport {
public:
    int Post(const std::string&, const std::string& body) override {
        Bodies.push_back(body);
        return 200;
    }
    std::vector<std::string> Bodies;
};

// The minimum level is shared by the whole process, so it is put back when the test ends, even if
// an assertion returns early. The old level is read in the initialiser list, before the
// constructor body changes it.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(LogLevel level) : previous_(Logger::MinimumLevel()) {
        Logger::SetMinimumLevel(level);
    }
    ~ScopedLogLevel() { Logger::SetMinimumLevel(previous_); }

private:
    LogLevel previous_;
};

TEST(PasswordExposure, NoPasswordInLogsFailuresOrErrorReports) {
    const std::string password = "Zx7-unique pass";
    const std::string legacyPlain = "Qv4-legacy-plain";
    Testing::TempDirectory temp;
    // Debug lines are included in the search, since they tend to carry the most detail.
    ScopedLogLevel debug(LogLevel::Debug);
    Testing::LogRecorder log;
    ManualClock clock;
    std::vector<std::exception_ptr> failures;
    // Runs an operation and keeps whatever it throws for the reporting stage. An operation that
    // succeeds adds nothing, which is why the number of failures is checked later.
    auto attempt = [&](const std::function<void()>& operation) {
        try {
            operation();
        } catch (...) {
            failures.push_back(std::current_exception());
        }
    };
    {
        Platform::ScopedKnownFolderRoot user(temp / "ann");
        SavedAccountVault vault(temp / "data", std::make_shared<UserSecretProtector>("entropy"), clock);
        AccountService legacy(temp / "data", std::make_shared<UserSecretProtector>(), clock);

        const SavedAccountEntry entry = vault.Add("", "player", password, "1");
        const std::string revealed = vault.RevealPassword(entry);
        GameLoginArguments::Build(LaunchMarker, entry.Username, revealed, entry.Character);
        // The new password contains the old one as a prefix, so one search for the original text
        // covers both.
        vault.Update(entry.Id, "", "player", password + "2", "");
        vault.MarkPlayed(entry.Id);
        // Both quote kinds make the password unacceptable to the game, so this fails in
        // validation, before any encryption.
        attempt([&] { vault.Add("", "other", password + "'\"", ""); });
        {
            Platform::ScopedDataProtectionFault refuse(
                [](Platform::DataProtectionOperation) { return true; });
            attempt([&] { vault.Add("", "other", password, ""); });
            attempt([&] { vault.RevealPassword(entry); });
            attempt([&] { legacy.AddAccount("", "other", password); });
        }
        {
            // Here encryption works and the final rename fails as if the disk were full, so the
            // failure arises with the password already processed.
            Platform::ScopedFileFault full([](Platform::FileOperation operation, const fs::path&) {
                return operation == Platform::FileOperation::Move ? ENOSPC : 0;
            });
            attempt([&] { vault.Add("", "other", password, ""); });
            attempt([&] { legacy.AddAccount("", "other", password); });
        }

        const AccountModel account = legacy.AddAccount("", "player", password);
        legacy.BuildLaunchArguments(&account);
        AccountModel plain = account;
        // Switches the same account to an unprotected password, to cover the legacy read and the
        // save that encrypts it.
        plain.EncryptedPassword = ToBase64(std::vector<std::uint8_t>(legacyPlain.begin(), legacyPlain.end()));
        legacy.BuildLaunchArguments(&plain);
        legacy.SaveAccounts({plain});
        AccountModel refused = account;
        // Encrypting does not check what the game accepts, so this value can be stored and is
        // refused only when the arguments are built.
        refused.EncryptedPassword = legacy.EncryptPassword(password + "'\"");
        attempt([&] { legacy.BuildLaunchArguments(&refused); });
        {
            Platform::ScopedKnownFolderRoot otherUser(temp / "bob");
            attempt([&] { legacy.BuildLaunchArguments(&account); });
            attempt([&] { vault.RevealPassword(entry); });
        }
        // The password sits inside broken JSON. The parser's own error text can quote the input it
        // last read, so this failure could carry the secret into a report. It comes last because a
        // failed load blocks later saves of the legacy store.
        Testing::WriteText(temp / "data" / "accounts.json", "[{\"username\": \"" + password);
        attempt([&] { legacy.LoadAccounts(); });
    }
    // Ten operations were attempted above. Without this floor, the checks below could pass simply
    // because little had failed.
    ASSERT_GE(failures.size(), 8u);

    RecordingTransport* transport = nullptr;
    auto owned = std::make_shared<RecordingTransport>();
    // The plain pointer gives access to the recorded bodies, while the shared pointer keeps the
    // transport alive beside the service.
    transport = owned.get();
    ErrorReportingService::Options options;
    options.Endpoint = "https://reports.test/report";
    options.LauncherVersion = "1.0.0";
    options.ReportingId = [] { return std::string("install"); };
    options.Folders = [&] { return RedactedFolders{.LocalAppData = temp.Path()}; };
    // Runs the work on the calling thread, so nothing is still being sent when the bodies are
    // searched.
    options.RunInBackground = [](std::function<void()> work) { work(); };
    options.Log = &Logger::Instance();
    ThreadPool pool(1);
    ErrorReportingService reports(owned, clock, pool, options);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        // Waiting on the result makes sure the report is finished before the next one starts.
        reports.Report(failures[i], "accounts-" + std::to_string(i)).get();
        const std::exception* failure = ExceptionObject(failures[i]);
        ASSERT_NE(failure, nullptr);
        // Follows the chain of causes until there is no inner failure. A wrapper with a harmless
        // message may still hold a cause that quotes the password.
        for (std::exception_ptr inner = failures[i]; inner; inner = InnerFailure(*ExceptionObject(inner))) {
            const std::string description = DescribeFailure(*ExceptionObject(inner));
            EXPECT_EQ(description.find(password), std::string::npos) << description;
        }
    }
    // An empty list would make the search below pass without testing anything. The check on the
    // log lines at the end has the same purpose.
    EXPECT_FALSE(transport->Bodies.empty());
    for (const std::string& secret : {password, legacyPlain}) {
        for (const std::string& body : transport->Bodies) {
            EXPECT_EQ(body.find(secret), std::string::npos) << body;
        }
        EXPECT_TRUE(log.Containing(secret).empty());
    }
    EXPECT_FALSE(log.Lines().empty());
}

}  // namespace
}  // namespace QuendaLauncher
