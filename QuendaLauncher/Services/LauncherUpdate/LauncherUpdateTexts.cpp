/*
 * Turns a failure from the launcher update into the text the player reads. DescribeUpdateFailure
 * writes the leading sentence and Detail adds the advice, chosen by the exception's type and, for
 * a failed process start, by its Windows code. Failures without advice of their own fall back to
 * their message.
 */
#include "QuendaLauncher/Services/LauncherUpdate/LauncherUpdateTexts.h"

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Platform/ProcessStart.h"
#include "QuendaLauncher/Shared/LauncherUpdateBlock.h"

namespace QuendaLauncher::LauncherUpdateTexts {

std::string BlockedNewVersion() {
    return "Windows blocked the new launcher version (Smart App Control, Windows Application Control or "
           "security software). You can keep playing with this launcher; it will try the update again "
           "tomorrow.\n\nTo update sooner, add the launcher folder to your antivirus exceptions, or turn off "
           "Smart App Control in Windows Security > App & browser control > Smart App Control settings.";
}

// Adds the "/" itself, so the address is expected without one at its end.
std::string UpdaterMissing(std::string_view siteAddress) {
    return "The launcher updater is missing. Reinstall the launcher from " + std::string(siteAddress) +
           "/ and try again.";
}

namespace {

// The tests run from top to bottom and the first match decides the text.
std::string Detail(const std::exception& failure, std::string_view siteAddress) {
    if (dynamic_cast<const AccessDeniedError*>(&failure) != nullptr) {
        return "Windows denied access to a launcher file or folder. " + MessageOrPlaceholder(failure) +
               "\n\nIf this keeps happening, run the latest installer from " + std::string(siteAddress) +
               "/ and keep the folder it suggests.";
    }
    if (const auto* io = dynamic_cast<const IoError*>(&failure)) {
        if (io->IsDiskFull()) {
            return "There is not enough free disk space. Free some space and retry.";
        }
        if (io->IsSharingViolation()) {
            return "A required file is in use. Close other launcher instances and retry.";
        }
        // Other input or output failures have no advice of their own, so their message is shown as
        // it is.
        return MessageOrPlaceholder(failure);
    }
    if (const auto* start = dynamic_cast<const Platform::ProcessStartError*>(&failure)) {
        const auto code = start->WindowsCode();
        // Tested before the policy check, so these two codes get the security software text
        // whatever IsPolicyBlock would say of them.
        if (code == WindowsError::AccessDenied || code == 740) {
            return "Windows blocked the launcher updater. Check your security software and retry.";
        }
        if (LauncherUpdateBlock::IsPolicyBlock(static_cast<std::int32_t>(code))) {
            return BlockedNewVersion();
        }
    }
    // Also reached by a process start that failed with a code not handled above.
    return MessageOrPlaceholder(failure);
}

}  // namespace

std::string DescribeUpdateFailure(const std::exception& failure, std::string_view stage,
                                  std::string_view siteAddress) {
    // The stage is a bare verb: "download" gives "Could not download the launcher update." The
    // detail follows after a blank line, so BlockedNewVersion's text arrives here as the end of a
    // longer message.
    return "Could not " + std::string(stage) + " the launcher update.\n\n" + Detail(failure, siteAddress);
}

}  // namespace QuendaLauncher::LauncherUpdateTexts
