#include "QuendaLauncher/Services/Telemetry/LauncherAnalyticsDelivery.h"

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Services/Http/HttpMessages.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "QuendaLauncher/Utils/TimerQueue.h"

namespace QuendaLauncher {

LauncherAnalyticsDelivery::LauncherAnalyticsDelivery(std::shared_ptr<HttpClient> client,
                                                     std::filesystem::path queueFile, std::string endpoint,
                                                     bool journey, IClock* clock)
    : client_(std::move(client)),
      queueFile_(std::move(queueFile)),
      endpoint_(std::move(endpoint)),
      journey_(journey),
      clock_(clock != nullptr ? *clock : IClock::System()) {}

LauncherAnalyticsDelivery::~LauncherAnalyticsDelivery() = default;

void LauncherAnalyticsDelivery::Start(IdentityTask) {}

void LauncherAnalyticsDelivery::Enqueue(const LauncherAnalyticsEvent&) {}

std::shared_future<void> LauncherAnalyticsDelivery::StopAsync() {
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
}

bool LauncherAnalyticsDelivery::IsValid(const LauncherAnalyticsEvent&) const {
    return false;
}

void LauncherAnalyticsDelivery::WriteFileAtomic(const std::filesystem::path& path, std::string_view text) {
    WriteFileAtomically(path, text, std::filesystem::path(path) += ".tmp");
}

}  // namespace QuendaLauncher
