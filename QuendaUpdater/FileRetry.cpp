/*
 * Repeats an operation until it returns, fails for the last permitted time or raises a failure of
 * another kind; the two catch blocks differ only in the wording of the log line.
 */
#include "QuendaUpdater/FileRetry.h"

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaUpdater {

namespace {

constexpr std::chrono::milliseconds PauseStep{500};

}  // namespace

void RetryFileOp(const std::function<void()>& operation, const std::string& name, int attempts,
                 UpdaterLog& log, QuendaLauncher::IClock& clock) {
    for (int attempt = 1;; ++attempt) {
        try {
            operation();
            if (attempt > 1) {
                log.Log(name + ": succeeded on attempt " + std::to_string(attempt));
            }
            return;
        } catch (const QuendaLauncher::IoError& failure) {
            // The operation runs at least once: with attempts at 1 or less, the first failure is
            // rethrown unchanged, without a log line or a pause.
            if (attempt >= attempts) {
                throw;
            }
            log.Log(name + ": attempt " + std::to_string(attempt) + " failed (" + failure.what() +
                    "), retrying...");
        } catch (const QuendaLauncher::AccessDeniedError& failure) {
            if (attempt >= attempts) {
                throw;
            }
            log.Log(name + ": attempt " + std::to_string(attempt) + " access denied (" + failure.what() +
                    "), retrying...");
        }
        // Reached only after a failure that is to be retried. Five attempts pause 0.5, 1, 1.5 and
        // 2 s, 5 s in all.
        clock.WaitFor(PauseStep * attempt, {});
    }
}

}  // namespace QuendaUpdater
