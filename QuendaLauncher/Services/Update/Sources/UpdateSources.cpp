/*
 * Keeps the list of base addresses that game updates may come from and decides in which order a
 * caller should try them. Addresses pass a scheme check on their way in, are merged and
 * deduplicated when candidates are asked for, and are then ordered by the health recorded for each
 * one. Callers close the loop by reporting successes, transfers and failures, which move the
 * averages, failure streaks and cooldowns that the next ordering reads. Addresses and health sit
 * behind two separate mutexes that are never held together here, and methods ending in Locked
 * expect the caller to hold healthMutex_.
 */
#include "QuendaLauncher/Services/Update/Sources/UpdateSources.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/IpEndPoint.h"
#include "QuendaLauncher/Utils/Logger.h"

namespace QuendaLauncher {

namespace {

// Share of the old average that survives a new latency sample: an average of 100 ms and a sample
// of 200 ms give 0.8 * 100 + 0.2 * 200 = 120 ms.
constexpr double LatencyKeep = 0.8;
// Lower than LatencyKeep, so speed follows new samples faster: 1000 B/s and a sample of 2000 B/s
// give 650 + 700 = 1350 B/s.
constexpr double SpeedKeep = 0.65;
constexpr std::int32_t CooldownStepSeconds = 20;
// Caps the cooldown, not the streak: the first failure costs 20 s, the third in a row 60 s, the
// sixth and later ones 120 s.
constexpr std::int32_t CooldownMaxSteps = 6;
constexpr std::string_view GameTree = "/_game";

std::string_view TrimTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view TrimLeadingSlashes(std::string_view text) {
    while (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
    }
    return text;
}

bool IsLoopbackHost(std::string_view host) {
    if (EqualsIgnoringAsciiCase(host, "localhost")) {
        return true;
    }
    const std::optional<IpAddress> address = IpAddress::Parse(host);
    if (!address) {
        return false;
    }
    if (!address->IsV6) {
        return address->Bytes[0] == 127;
    }
    // ::1 is all zero bytes except a last byte of 1.
    return std::all_of(address->Bytes.begin(), address->Bytes.end() - 1, [](auto b) { return b == 0; }) &&
           address->Bytes.back() == 1;
}

}  // namespace

UpdateSources::UpdateSources(UpdateSourceSettings settings, const IClock& clock)
    : settings_(std::move(settings)),
      clock_(clock),
      configured_(std::make_shared<std::vector<std::string>>()) {}

// The callback is asked on each call, so a changed setting applies to the next check; without a
// callback plain http stays off.
bool UpdateSources::AllowsPlainHttp() const {
    return settings_.AllowPlainHttp && settings_.AllowPlainHttp();
}

// Requires a parsable address with a host. https passes, http passes only for loopback hosts or
// when allowPlainHttp is set, and every other scheme is refused.
bool UpdateSources::IsAcceptedSourceBase(std::string_view url, bool allowPlainHttp) {
    const std::optional<Uri> uri = Uri::Parse(Trim(url));
    if (!uri || uri->Host.empty()) {
        return false;
    }
    if (uri->Scheme == "https") {
        return true;
    }
    return uri->Scheme == "http" && (allowPlainHttp || IsLoopbackHost(uri->Host));
}

void UpdateSources::SetServerUrl(std::string url) {
    // A blank address is let through and in effect clears the server, since GetCandidates skips a
    // blank serverUrl_. The check comes before the assignment, so a refused address leaves the
    // previous one in place.
    if (!IsBlank(url) && !IsAcceptedSourceBase(url, AllowsPlainHttp())) {
        throw ArgumentError("Update source must be an https address: " + BoundForMessage(url), "url");
    }
    std::lock_guard lock(sourcesMutex_);
    serverUrl_ = std::move(url);
}

std::string UpdateSources::ServerUrl() const {
    std::lock_guard lock(sourcesMutex_);
    return serverUrl_;
}

void UpdateSources::Initialize(std::vector<std::string> sources) {
    const bool allowPlainHttp = AllowsPlainHttp();
    // Refused addresses are dropped with a warning instead of failing the whole list. Blank
    // entries stay in without a warning and are skipped later by GetCandidates.
    std::erase_if(sources, [allowPlainHttp](const std::string& source) {
        if (IsBlank(source) || IsAcceptedSourceBase(source, allowPlainHttp)) {
            return false;
        }
        Logger::Warning("Update source ignored, only https addresses are accepted: " +
                        BoundForMessage(source));
        return true;
    });
    // Taken now because the vector is moved from before the log line is written.
    const std::size_t count = sources.size();
    {
        std::lock_guard lock(sourcesMutex_);
        // The first remaining source replaces whatever SetServerUrl stored; an empty list leaves
        // serverUrl_ alone but still empties configured_.
        if (!sources.empty()) {
            serverUrl_ = sources.front();
        }
        // Installs a new vector rather than editing the old one, so a snapshot handed out by
        // Configured stays valid and unchanged for its holder.
        configured_ = std::make_shared<const std::vector<std::string>>(std::move(sources));
    }
    Logger::Info("Initialized " + std::to_string(count) + " game update sources");
}

std::shared_ptr<const std::vector<std::string>> UpdateSources::Configured() const {
    std::lock_guard lock(sourcesMutex_);
    return configured_;
}

// Expects a path without a leading slash; ShouldPreferBuiltInOrigin strips it first.
bool UpdateSources::IsImmutableGamePath(std::string_view relativePath) {
    if (StartsWithIgnoringAsciiCase(relativePath, "chunks/") ||
        StartsWithIgnoringAsciiCase(relativePath, "ridazar/") ||
        StartsWithIgnoringAsciiCase(relativePath, "install/v")) {
        return true;
    }
    constexpr std::string_view releasePrefix = "releases/v";
    constexpr std::string_view jsonSuffix = ".json";
    // The length test guarantees at least one character between prefix and suffix, so the substr
    // length below cannot wrap: "releases/v.json" has 15 characters, exactly 10 + 5, and is
    // refused.
    if (relativePath.size() <= releasePrefix.size() + jsonSuffix.size() ||
        !StartsWithIgnoringAsciiCase(relativePath, releasePrefix) ||
        !EndsWithIgnoringAsciiCase(relativePath, jsonSuffix)) {
        return false;
    }
    const std::string_view versionAndBuild = relativePath.substr(
        releasePrefix.size(), relativePath.size() - releasePrefix.size() - jsonSuffix.size());
    // The dash is what tells a version with a build from a bare version: "releases/v1.2-34.json"
    // leaves "1.2-34" and matches, "releases/v1.2.json" leaves "1.2" and does not.
    return versionAndBuild.find('-') != std::string_view::npos;
}

bool UpdateSources::ShouldPreferBuiltInOrigin(std::string_view relativePath) const {
    if (IsBlank(relativePath) || !settings_.Channel) {
        return false;
    }
    const std::optional<std::string> channel = settings_.Channel();
    if (!channel || !EqualsIgnoringAsciiCase(*channel, StableChannel)) {
        return false;
    }
    return IsImmutableGamePath(TrimLeadingSlashes(relativePath));
}

// Without orderByHealth the result keeps collection order: built-in origin if preferred, server
// address, configured sources. It can be empty.
std::vector<std::string> UpdateSources::GetCandidates(std::string_view relativePath,
                                                      bool orderByHealth) const {
    const bool prefer = ShouldPreferBuiltInOrigin(relativePath);
    std::vector<std::string> collected;
    if (prefer) {
        collected.push_back(std::string(TrimTrailingSlashes(settings_.PrimaryOrigin)) +
                            std::string(GameTree));
    }
    {
        std::lock_guard lock(sourcesMutex_);
        if (!IsBlank(serverUrl_)) {
            collected.push_back(serverUrl_);
        }
        collected.insert(collected.end(), configured_->begin(), configured_->end());
    }

    const std::string mirror =
        std::string(TrimTrailingSlashes(settings_.MirrorOrigin)) + std::string(GameTree);
    std::vector<std::string> candidates;
    for (const std::string& entry : collected) {
        const std::string_view base = TrimTrailingSlashes(Trim(entry));
        // The mirror's game tree is left out even when it was configured as a source. Both sides
        // have lost their trailing slashes, so the comparison does not depend on how the address
        // was written.
        if (base.empty() || EqualsIgnoringAsciiCase(base, mirror)) {
            continue;
        }
        // The first occurrence wins and keeps its place, which matters because Initialize also
        // puts the first configured source into serverUrl_.
        const bool seen = std::any_of(candidates.begin(), candidates.end(), [base](const std::string& known) {
            return EqualsIgnoringAsciiCase(known, base);
        });
        if (!seen) {
            candidates.emplace_back(base);
        }
    }

    if (!orderByHealth) {
        return candidates;
    }
    if (!prefer) {
        return Order(candidates);
    }
    // The built-in origin stays first unless it cools down; speeds play no part here.
    const auto now = clock_.UtcNow();
    std::vector<std::pair<bool, std::string>> marked;
    {
        std::lock_guard lock(healthMutex_);
        for (std::string& candidate : candidates) {
            marked.emplace_back(IsCoolingDownLocked(candidate, now), std::move(candidate));
        }
    }
    // Stable, so sources keep their relative order within the ready and the cooling group.
    std::stable_partition(marked.begin(), marked.end(), [](const auto& entry) { return !entry.first; });
    std::vector<std::string> ordered;
    for (auto& [cooling, source] : marked) {
        ordered.push_back(std::move(source));
    }
    return ordered;
}

std::vector<std::string> UpdateSources::Order(const std::vector<std::string>& sources) const {
    if (sources.size() <= 1) {
        return sources;
    }
    const auto now = clock_.UtcNow();
    std::vector<SourceOrderingRecord> records;
    records.reserve(sources.size());
    {
        std::lock_guard lock(healthMutex_);
        for (std::size_t index = 0; index < sources.size(); ++index) {
            SourceOrderingRecord record{sources[index], index};
            // Uses find, so ordering does not create entries for sources that have no recorded
            // health.
            if (auto found = health_.find(ToLowerAscii(sources[index])); found != health_.end()) {
                record.IsCoolingDown = found->second.CooldownUntil > now;
                record.FailureStreak = found->second.FailureStreak;
                record.AverageBytesPerSecond = found->second.AverageBytesPerSecond;
                record.AverageLatencyMs = found->second.AverageLatencyMs;
            }
            records.push_back(std::move(record));
        }
    }
    // Smaller keys come first: ready before cooling, then fewer failures, higher speed, lower
    // latency and finally list position. A source with one failure thus ranks behind one with
    // none, however fast it is. The streak outlasts the cooldown, so that source stays behind
    // until a success is recorded.
    const auto key = [](const SourceOrderingRecord& record) {
        // An average of 0 means no latency was measured; the largest double puts such a source
        // behind measured ones instead of ahead of them.
        const double latency =
            record.AverageLatencyMs > 0 ? record.AverageLatencyMs : std::numeric_limits<double>::max();
        return std::make_tuple(record.IsCoolingDown, record.FailureStreak, -record.AverageBytesPerSecond,
                               latency, record.Index);
    };
    std::stable_sort(records.begin(), records.end(),
                     [&key](const auto& left, const auto& right) { return key(left) < key(right); });
    std::vector<std::string> ordered;
    ordered.reserve(records.size());
    for (SourceOrderingRecord& record : records) {
        ordered.push_back(std::move(record.Source));
    }
    return ordered;
}

std::vector<std::string> UpdateSources::GetRotatedCandidates(std::string_view relativePath,
                                                             std::uint32_t seed) const {
    std::vector<std::string> candidates = GetCandidates(relativePath, true);
    // A seed of 0 asks for no rotation, and a preferred built-in origin must not be rotated out of
    // first place.
    if (candidates.size() <= 1 || seed == 0 || ShouldPreferBuiltInOrigin(relativePath)) {
        return candidates;
    }
    std::vector<std::string> ready;
    std::vector<std::string> cooling;
    {
        const auto now = clock_.UtcNow();
        std::lock_guard lock(healthMutex_);
        for (std::string& candidate : candidates) {
            (IsCoolingDownLocked(candidate, now) ? cooling : ready).push_back(std::move(candidate));
        }
    }
    // Only ready sources rotate, so a cooling one cannot come ahead of them. With ready sources A,
    // B, C and seed 5, 5 % 3 = 2 gives C, A, B.
    if (ready.size() > 1) {
        std::rotate(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(seed % ready.size()),
                    ready.end());
    }
    ready.insert(ready.end(), std::make_move_iterator(cooling.begin()),
                 std::make_move_iterator(cooling.end()));
    return ready;
}

std::vector<std::string> UpdateSources::GetInstallArchiveCandidates(std::string_view relativePath,
                                                                    std::uint32_t seed) const {
    std::vector<std::string> candidates = GetCandidates(relativePath, true);
    if (candidates.size() <= 1) {
        return candidates;
    }
    // One measured speed among the candidates is enough to keep the health order; until then the
    // seed spreads the first choice. The lock ends before GetRotatedCandidates, which takes
    // healthMutex_ itself.
    bool speedKnown = false;
    {
        std::lock_guard lock(healthMutex_);
        speedKnown = std::any_of(candidates.begin(), candidates.end(), [this](const std::string& candidate) {
            const auto found = health_.find(ToLowerAscii(candidate));
            return found != health_.end() && found->second.AverageBytesPerSecond > 0;
        });
    }
    return speedKnown ? candidates : GetRotatedCandidates(relativePath, seed);
}

bool UpdateSources::IsCoolingDownLocked(std::string_view source,
                                        std::chrono::system_clock::time_point now) const {
    // Keys are the lowercased source and nothing more, so callers should pass a source as
    // GetCandidates returned it: with a trailing slash added it would be a different entry.
    const auto found = health_.find(ToLowerAscii(source));
    return found != health_.end() && now < found->second.CooldownUntil;
}

bool UpdateSources::IsCoolingDown(std::string_view source) const {
    const auto now = clock_.UtcNow();
    std::lock_guard lock(healthMutex_);
    return IsCoolingDownLocked(source, now);
}

// Creates the entry on first use. The reference is for use only while healthMutex_ is held.
SourceHealth& UpdateSources::HealthLocked(std::string_view source) {
    return health_[ToLowerAscii(source)];
}

void UpdateSources::RecordSuccess(std::string_view source, std::chrono::steady_clock::duration elapsed) {
    // The floor of 1 ms keeps the stored average above 0, which stands for "not measured".
    const double sample = std::max(1.0, std::chrono::duration<double, std::milli>(elapsed).count());
    std::lock_guard lock(healthMutex_);
    SourceHealth& health = HealthLocked(source);
    health.FailureStreak = 0;
    // The earliest time point is never later than now, so the cooldown ends at once.
    health.CooldownUntil = std::chrono::system_clock::time_point::min();
    health.AverageLatencyMs = health.AverageLatencyMs <= 0
                                  ? sample
                                  : LatencyKeep * health.AverageLatencyMs + (1 - LatencyKeep) * sample;
}

void UpdateSources::RecordTransferSuccess(std::string_view source, std::int64_t bytes,
                                          std::chrono::steady_clock::duration elapsed) {
    // The floor of one millisecond avoids dividing by zero; the floor of 1 B/s below keeps even an
    // empty transfer counted as measured.
    const double seconds = std::max(0.001, std::chrono::duration<double>(elapsed).count());
    const double sample = std::max(1.0, static_cast<double>(bytes) / seconds);
    double average = 0;
    {
        std::lock_guard lock(healthMutex_);
        SourceHealth& health = HealthLocked(source);
        health.FailureStreak = 0;
        health.CooldownUntil = std::chrono::system_clock::time_point::min();
        health.AverageBytesPerSecond =
            health.AverageBytesPerSecond <= 0
                ? sample
                : SpeedKeep * health.AverageBytesPerSecond + (1 - SpeedKeep) * sample;
        // Copied out so that the log line can be built after the lock is released.
        average = health.AverageBytesPerSecond;
    }
    Logger::Debug("Mirror transfer speed: " + std::string(source) +
                  ", current=" + ByteSizeFormatter::Format(static_cast<std::int64_t>(sample)) +
                  "/s, average=" + ByteSizeFormatter::Format(static_cast<std::int64_t>(average)) + "/s");
}

void UpdateSources::RecordFailure(std::string_view source, const std::exception& error) {
    std::int32_t seconds = 0;
    {
        const auto now = clock_.UtcNow();
        std::lock_guard lock(healthMutex_);
        SourceHealth& health = HealthLocked(source);
        // Stops at the largest value, because incrementing past it would be signed overflow.
        if (health.FailureStreak < std::numeric_limits<std::int32_t>::max()) {
            ++health.FailureStreak;
        }
        seconds = CooldownStepSeconds * std::min(health.FailureStreak, CooldownMaxSteps);
        health.CooldownUntil = now + std::chrono::seconds(seconds);
    }
    Logger::Warning("Mirror temporarily deprioritized for " + std::to_string(seconds) +
                    "s: " + std::string(source) + " (" + MessageOrPlaceholder(error) + ")");
}

// Returns a copy made under the lock, or nothing for a source that has had no result recorded.
std::optional<SourceHealth> UpdateSources::Health(std::string_view source) const {
    std::lock_guard lock(healthMutex_);
    const auto found = health_.find(ToLowerAscii(source));
    return found != health_.end() ? std::optional(found->second) : std::nullopt;
}

bool UpdateSources::IsInvalidPayloadException(const std::exception& error) {
    // The cast also matches derived types, so a CryptographicError from decryption counts as an
    // invalid payload.
    return dynamic_cast<const InvalidDataError*>(&error) != nullptr;
}

std::optional<std::string> UpdateSources::DescribeHttpStatus(const std::exception& error) {
    const auto* http = dynamic_cast<const HttpError*>(&error);
    // A status of 0 or below is treated as no HTTP answer to describe.
    if (http == nullptr || http->Status() <= 0) {
        return std::nullopt;
    }
    return std::to_string(http->Status()) + " " + HttpStatusName(http->Status());
}

}  // namespace QuendaLauncher
