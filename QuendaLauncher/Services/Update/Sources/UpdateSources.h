#pragma once
// The update sources of the game update engine: which base addresses serve a relative path, in
// which order they are tried, and the health of each (request time, transfer speed, failure
// streak and cool-down) that moves failing mirrors back and fast ones forward. Safe to share:
// the source list is replaced as one snapshot and the health table is read and written under
// one lock, so an ordering sees one consistent state.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Base/ServiceSite.h"

namespace QuendaLauncher {

// What one source has shown since the process started.
struct SourceHealth {
    // Moving averages; 0 means no sample yet.
    double AverageLatencyMs = 0;
    double AverageBytesPerSecond = 0;
    std::int32_t FailureStreak = 0;
    std::chrono::system_clock::time_point CooldownUntil = std::chrono::system_clock::time_point::min();

    friend bool operator==(const SourceHealth&, const SourceHealth&) = default;
};

// One candidate while candidates are put in health order.
struct SourceOrderingRecord {
    std::string Source;
    std::size_t Index = 0;
    bool IsCoolingDown = false;
    std::int32_t FailureStreak = 0;
    double AverageBytesPerSecond = 0;
    double AverageLatencyMs = 0;
};

struct UpdateSourceSettings {
    // The service's built-in origins, without trailing "/"; their "/_game" trees are the built-in
    // primary source (first for content that never changes) and the mirror source (never a
    // candidate: the HTTP layer reaches the mirror through its own origin switch).
    std::string PrimaryOrigin = std::string(ServiceSiteBaseUrl);
    std::string MirrorOrigin = std::string(MirrorSiteBaseUrl);
    // The current game update channel, read at each use; unset or none: no channel.
    std::function<std::optional<std::string>()> Channel;
    // Whether plain http:// sources away from loopback are allowed: only for developer profiles,
    // since manifests carry the hashes of every file the launcher later runs. Unset: not allowed.
    std::function<bool()> AllowPlainHttp;
};

class UpdateSources {
public:
    static constexpr std::string_view DefaultServerUrl = "http://localhost";
    static constexpr std::string_view StableChannel = "stable";

    // The clock stamps the health records and times their cool-downs.
    UpdateSources(UpdateSourceSettings settings, const IClock& clock);

    // The primary source base. ArgumentError for an address that is not an accepted source.
    void SetServerUrl(std::string url);
    std::string ServerUrl() const;
    // Keeps the accepted sources in the order given (others are dropped with a warning); the
    // first becomes the primary.
    void Initialize(std::vector<std::string> sources);
    // The configured sources as one snapshot; callers may keep it.
    std::shared_ptr<const std::vector<std::string>> Configured() const;

    // https:// always; http:// on loopback, or anywhere when plain HTTP is allowed.
    static bool IsAcceptedSourceBase(std::string_view url, bool allowPlainHttp);

    // Releases of one version and build, chunks, objects and install archives never change
    // once published; the version files, lists and version-only manifests do.
    static bool IsImmutableGamePath(std::string_view relativePath);
    // Immutable content on the stable channel comes first from the built-in primary origin.
    bool ShouldPreferBuiltInOrigin(std::string_view relativePath) const;

    // The bases that serve the path (built-in primary first when preferred, the primary source,
    // then the configured ones), blank, mirror and duplicate bases dropped, trailing "/"
    // removed; in health order when asked.
    std::vector<std::string> GetCandidates(std::string_view relativePath, bool orderByHealth) const;
    // A new list in health order: ready before cooling, fewer failures, faster, quicker (unknown
    // latency last), then the given order.
    std::vector<std::string> Order(const std::vector<std::string>& sources) const;
    // The health order with the ready sources rotated by seed, so that consecutive requests
    // start on different mirrors; cooling sources stay last.
    std::vector<std::string> GetRotatedCandidates(std::string_view relativePath, std::uint32_t seed) const;
    // The health order once any candidate has a speed sample, else the rotated order.
    std::vector<std::string> GetInstallArchiveCandidates(std::string_view relativePath,
                                                         std::uint32_t seed) const;

    bool IsCoolingDown(std::string_view source) const;
    void RecordSuccess(std::string_view source, std::chrono::steady_clock::duration elapsed);
    void RecordTransferSuccess(std::string_view source, std::int64_t bytes,
                               std::chrono::steady_clock::duration elapsed);
    // Cools the source down for 20 s per failure in a row, at most 120 s.
    void RecordFailure(std::string_view source, const std::exception& error);
    // The health of a source, none before its first success or failure.
    std::optional<SourceHealth> Health(std::string_view source) const;

    // Content that arrived but cannot be decoded (invalid data, which includes content that
    // does not decrypt), as opposed to a failed transfer.
    static bool IsInvalidPayloadException(const std::exception& error);
    // "404 NotFound" for an HTTP failure with a status, else none.
    static std::optional<std::string> DescribeHttpStatus(const std::exception& error);

private:
    bool AllowsPlainHttp() const;
    // The record of a source, made on first use; the caller holds healthMutex_.
    SourceHealth& HealthLocked(std::string_view source);
    bool IsCoolingDownLocked(std::string_view source, std::chrono::system_clock::time_point now) const;

    UpdateSourceSettings settings_;
    const IClock& clock_;

    mutable std::mutex sourcesMutex_;
    std::string serverUrl_{DefaultServerUrl};
    std::shared_ptr<const std::vector<std::string>> configured_;

    mutable std::mutex healthMutex_;
    // Keyed by the lower-case source base: sources compare ignoring case.
    std::unordered_map<std::string, SourceHealth> health_;
};

}  // namespace QuendaLauncher
