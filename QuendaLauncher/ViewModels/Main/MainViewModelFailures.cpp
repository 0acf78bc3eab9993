// How the main view tells the player what went wrong with a game operation, the checks before a
// change to a folder, and the links and windows it opens.

#include <typeinfo>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Platform/AddressOpener.h"
#include "QuendaLauncher/Platform/Environment.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/GameFolder/InstallationFolder.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Telemetry/ErrorReportingService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/ViewModels/Dialogs/IMessageDialogs.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"
#include "QuendaLauncher/ViewModels/Runtime/OperationCancellation.h"
#include "QuendaLauncher/ViewModels/Shell/ILauncherShellService.h"

namespace QuendaLauncher {

namespace {

// Turns failures of game operations into a log entry, a report, a status text and a message for
// the player, checks a folder before it is changed, and opens links. The failure recorded by the
// update engine takes precedence over the exception that ended the operation, and its code ties
// log, report and message together. Texts for other exceptions are chosen by an ordered series of
// type and wording tests, some of which demand the exact type. The folder checks run on the pool,
// and the outcome is shown only after they return. Optional services have a fallback, so a missing
// one does not end the flow.
template <class Type>
bool IsExactly(const std::exception& error) {
    return typeid(error) == typeid(Type);
}

// Whether a report was accepted: it is refused at once (reports off, an ignored failure, a
// limit) with false; otherwise it is on its way or delivered.
bool ReportAccepted(const ErrorReportDelivery& delivery) {
    // An invalid future means that no delivery was started, and waiting on it would not be
    // allowed.
    if (!delivery.valid()) {
        return false;
    }
    // A zero wait only polls, so the caller is not held up by the network. get() is reached only
    // once the result is ready and therefore does not block.
    if (delivery.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return true;
    }
    return delivery.get();
}

std::string WithoutTrailingSlash(std::string address) {
    // Removes every slash at the end, so "site//" becomes "site"; a text of slashes alone ends up
    // empty.
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    return address;
}

}  // namespace

// Logs and reports the failure, sets the status text and returns the message for a dialog, which
// is not shown here. The recorded failure and last error are read from the engine now, so this has
// to run before another operation replaces them.
std::string MainViewModel::ReportOperationFailure(const std::exception_ptr& error,
                                                  std::string_view operationCode,
                                                  std::string_view operationName,
                                                  std::string_view actionLabel) {
    IGameUpdateService& engine = *services_.GameUpdates;
    // What the engine recorded about this operation says more than the exception that ended it.
    const std::optional<LauncherFailure> recorded = engine.LastFailure();
    const LauncherFailure failure = recorded ? *recorded : LauncherFailure::From(error);
    const std::string code = failure.FormatCode(operationCode);
    Logger::Error(std::string(operationName) + " failed: " + code,
                  ExceptionObject(failure.Exception ? failure.Exception : error));

    const std::string lastError = engine.LastError().value_or(std::string());
    // The exception that ended the operation can differ from the recorded failure, so its text
    // goes into the report separately. It is null when the thrown object has no exception text to
    // offer.
    const std::exception* outer = ExceptionObject(error);
    const ErrorReportContext context{
        {"code", code},
        {"localVersion", std::to_string(LocalVersion())},
        {"serverVersion", std::to_string(ServerVersion())},
        {"outer", outer ? outer->what() : std::string()},
        {"lastError", lastError},
    };
    // The report is made before the message is built, because the message depends on whether the
    // report was accepted. Without a reporting service this stays false.
    bool reportSent = false;
    if (services_.ErrorReporting) {
        reportSent = ReportAccepted(services_.ErrorReporting->Report(error, operationName, failure, context));
    }

    std::string message = LauncherFailures::FormatUserMessage(
        code, failure.Kind, actionLabel, failure.Item.value_or(std::string()), reportSent);
    const bool hasLastError = !IsBlank(lastError);
    // The engine's last error is added only if the message does not contain it already, so the
    // player does not read the same sentence twice.
    if (hasLastError && message.find(lastError) == std::string::npos) {
        message += "\n\nDetails: " + lastError;
    }
    // The engine's own text is preferred and DescribeError is the fallback. A last error of "Disk
    // full" with code C gives "Disk full (C)".
    SetStatusText(
        QString::fromStdString((hasLastError ? lastError : DescribeError(error)) + " (" + code + ")"));
    return message;
}

bool MainViewModel::IsOperationCancellation(const std::exception_ptr& error,
                                            const std::shared_ptr<CancellationSource>& operation) {
    return IsRequestedCancellation(error, operation);
}

void MainViewModel::RecordInstalledRelease(std::int32_t version, std::int32_t totalFiles,
                                           std::int64_t totalSize,
                                           const std::optional<std::string>& buildId) {
    IGameInstallationStateService& states = *services_.InstallationStates;
    // An empty path is passed as no folder at all, not as an empty folder name, for saving and for
    // the manifest path alike.
    const std::optional<std::string> folder =
        installPath_.isEmpty() ? std::nullopt : std::optional<std::string>(installPath_.toStdString());
    try {
        // Applying the saved state is inside the try as well, so a failure there is also reported
        // as a release that could not be recorded.
        ApplyInstallationState(states.SaveManifest(folder, version, totalFiles, totalSize, buildId));
    } catch (const std::exception&) {
        const std::exception_ptr cause = std::current_exception();
        const std::string manifestPath = states.GetManifestPath(folder).string();
        // Only two kinds leave this method: an access failure keeps its kind, and anything else,
        // even a time-out, counts as a disk failure.
        const std::string kind = LauncherFailures::ClassifyKind(cause) == FailureKind::Access
                                     ? std::string(FailureKind::Access)
                                     : std::string(FailureKind::Disk);
        IoError failure("The installed release could not be recorded in " + manifestPath + ".", cause);
        // The kind and the manifest path travel with the new exception as tags, and the original
        // exception stays attached as its cause.
        failure.SetData(std::string(FailureTag::Kind), kind);
        failure.SetData(std::string(FailureTag::Item), manifestPath);
        throw failure;
    }
}

// The first matching test decides, so the order matters: exact types come before broad ones, and
// the searches in the message text come last.
std::string MainViewModel::DescribeError(const std::exception_ptr& error) const {
    const std::exception* failure = ExceptionObject(error);
    if (failure == nullptr) {
        return "Error: ";
    }
    const std::string message = failure->what();
    // Only this one wording is passed on unchanged; any other NotFoundError continues through the
    // tests below.
    if (IsExactly<NotFoundError>(*failure) &&
        ContainsIgnoringAsciiCase(message, "Update file is not available")) {
        return message;
    }
    // The cast gives access to the status, and the exact-type test then sends derived errors on to
    // the later branches. Status 404 gets its own text; any other status is shown as a connection
    // error with the original message.
    if (const auto* http = dynamic_cast<const HttpError*>(failure); http && IsExactly<HttpError>(*failure)) {
        return http->Status() == 404 ? "Update server unavailable (404 Not Found)"
                                     : "Server connection error: " + message;
    }
    if (IsExactly<HttpRequestError>(*failure)) {
        return "Server connection error: " + message;
    }
    // A request's own time limit ends it as a time-out or as a cancellation caused by one.
    if (IsExactly<CancelledError>(*failure) || LauncherFailures::IsTimeout(*failure)) {
        return "Request timeout exceeded";
    }
    // A response body that broke while it was read is an input/output failure as well.
    if (dynamic_cast<const IoError*>(failure) != nullptr ||
        dynamic_cast<const HttpIoError*>(failure) != nullptr) {
        if (ContainsIgnoringAsciiCase(message, "No data received")) {
            return "Update server stopped responding. Please check your connection and try again.";
        }
        return "File error: " + message;
    }
    if (dynamic_cast<const AccessDeniedError*>(failure) != nullptr) {
        // Trailing slashes are removed and one is added back, so the address ends in exactly one
        // slash however it was configured.
        return "The game folder is not writable. Run the latest installer from " +
               WithoutTrailingSlash(services_.Configuration->WebsiteUrl()) +
               "/ and keep the folder it suggests.";
    }
    // From here on only the wording is left to go by. These searches are case-sensitive, so
    // "connection refused" in lower case falls through to the general text at the end.
    if (message.find("No such host") != std::string::npos) {
        return "Update server not found (DNS error)";
    }
    if (message.find("Connection refused") != std::string::npos) {
        return "Update server unavailable (Connection refused)";
    }
    if (message.find("Unable to connect") != std::string::npos) {
        return "Could not establish connection with server";
    }
    if (message.find("BaseAddress") != std::string::npos) {
        return "Update servers unavailable. Check your internet connection.";
    }
    return "Error: " + message;
}

Task<> MainViewModel::ShowErrorAsync(std::string message) {
    // Without a dialog service the message goes to the log, and the caller continues as if the
    // dialog had been closed.
    if (!services_.Dialogs) {
        Logger::Warning("Error not shown, the main view has no message dialog: " + message);
        co_return;
    }
    MessageDialogRequest request{"Error", std::move(message), MessageDialogKind::Error,
                                 MessageDialogButtons::Ok};
    QObject* owner = services_.Shell->VisibleMainWindow();
    co_await AskMessageDialog(*services_.Dialogs, Context().Ui, Lifetime(), std::move(request), owner);
}

// Returns true only if the folder may be changed; on false the player has already been told, so a
// caller just has to stop. With launcherFolder set, the running-client check is skipped and the
// folder argument is not used.
Task<bool> MainViewModel::EnsureInstallationAccessAsync(std::filesystem::path folder, bool launcherFolder) {
    if (!launcherFolder) {
        // A supplied check takes precedence over the built-in guard. It is copied into the closure
        // together with the folder, so the pool work does not read members of the view model.
        auto checkClients = services_.CheckGameClients;
        if (!checkClients) {
            checkClients = [](const std::filesystem::path& gameFolder) {
                return GameClientProcessGuard::Check(gameFolder);
            };
        }
        auto check = [checkClients, folder] { return checkClients(folder); };
        const GameClientProcessCheck clients = co_await OnPool(std::move(check));
        // Any result other than NotRunning refuses the change, and the check's own message becomes
        // both status and dialog text.
        if (clients.State != GameClientProcessState::NotRunning) {
            SetLastOperationFailed(true);
            RevealMainWindow();
            SetStatusText(QString::fromStdString(clients.Message));
            co_await ShowErrorAsync(clients.Message);
            co_return false;
        }
    }

    std::filesystem::path tested = folder;
    // For the launcher itself the configured folder is tested or, if none is set, the one that
    // holds the running executable.
    if (launcherFolder) {
        tested = services_.LauncherFolder.empty() ? Platform::CurrentExecutablePath().parent_path()
                                                  : services_.LauncherFolder;
    }
    auto writeProblem = services_.FolderWriteProblem;
    if (!writeProblem) {
        writeProblem = [](const std::filesystem::path& tested) {
            return InstallationFolder::GetWriteProblem(tested.string());
        };
    }
    auto probe = [writeProblem, tested] { return writeProblem(tested); };
    const std::optional<std::string> problem = co_await OnPool(std::move(probe));
    // No value means that no write problem was found; a value is the text for the player.
    if (!problem) {
        co_return true;
    }
    RevealMainWindow();
    SetStatusText(QStringLiteral("The launcher cannot write to its folder."));
    // For a game folder the dialog has to be closed before false is returned. For the launcher it
    // is started on its own, and its failure is dropped by the empty handler. The message is
    // passed by value, so the open dialog does not depend on this coroutine's locals.
    if (launcherFolder) {
        // The launcher's own update goes on to say what it does instead; the dialog stays open.
        ShowErrorAsync(*problem).Start([](std::exception_ptr) {});
    } else {
        co_await ShowErrorAsync(*problem);
    }
    co_return false;
}

void MainViewModel::RevealMainWindow() {
    // Bringing the window up is a courtesy: a failure is logged at debug level only, so the status
    // text or dialog that follows still appears.
    try {
        services_.Shell->RevealMainWindow();
    } catch (const std::exception& error) {
        Logger::Debug(std::string("RevealMainWindow failed: ") + error.what());
    }
}

void MainViewModel::OpenUrl(const std::string& address) {
    try {
        // A missing opener is raised as an exception so that it ends in the same log entry as a
        // failed start. Such failures are not passed on to the command that asked for the page.
        if (!services_.Addresses) {
            throw InvalidOperationError("No browser can be started from the main view.");
        }
        services_.Addresses->Open(address);
    } catch (const std::exception& error) {
        Logger::Error("Failed to open URL: " + address, &error);
    }
}

void MainViewModel::OpenWebsite() {
    const std::string website = services_.Configuration->WebsiteUrl();
    // While the mirror serves, its copy of the site is the one the player can reach.
    OpenUrl(services_.Origin ? services_.Origin->RewriteUri(website) : website);
}

void MainViewModel::OpenInvites() {
    // The slashes are removed first, so the path is joined with a single slash whether or not the
    // configured address ends in one.
    OpenUrl(WithoutTrailingSlash(services_.Configuration->WebsiteUrl()) + "/account#invites");
}

void MainViewModel::OpenDiscord() {
    OpenUrl(services_.CommunityChatInvitation);
}

}  // namespace QuendaLauncher
