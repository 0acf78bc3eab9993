#pragma once
// A place that delivers content-addressed chunks by their SHA-256 hash: the CDN over HTTP or
// other players' launchers. The chunk download coordinator ranks sources by the figures they
// keep and verifies every chunk they return.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace QuendaLauncher {

enum class SourceType : std::int32_t { Cdn = 0, P2P = 1 };

// "Cdn" or "P2P", as logs print the kind.
std::string_view SourceTypeName(SourceType type);

class IChunkSource {
public:
    virtual ~IChunkSource() = default;

    // Stable display name: the key of the coordinator's per-source counts and log lines.
    virtual std::string Name() const = 0;
    virtual QuendaLauncher::SourceType SourceType() const = 0;
    // The latest availability check's answer; false before the first check. Any thread.
    virtual bool IsAvailable() const = 0;
    // Smoothed request latency; 0 while unknown.
    virtual std::int32_t AverageLatencyMs() const = 0;
    // Speed of the latest recorded transfer; 0 while unknown.
    virtual std::int64_t AverageBytesPerSecond() const = 0;
    // Probes the source, sets IsAvailable and returns it; an unreachable source is no failure.
    virtual bool CheckAvailability(std::stop_token token) = 0;
    // The chunk's bytes as stored under the hash, or empty when it was not obtained. Transport
    // failures do not escape; the caller's cancellation may.
    virtual std::vector<std::uint8_t> DownloadChunk(const std::string& hash, std::stop_token token) = 0;
    virtual void RecordTransfer(std::int64_t bytes, std::int32_t elapsedMs) = 0;
};

// Content-addressed chunk names and places, shared by the CDN URL layout and the disk cache.
namespace ChunkHash {
// The most one chunk may hold: no source or cache file makes a chunk larger than this.
inline constexpr std::size_t MaxChunkBytes = 16u * 1024 * 1024;

// True for exactly 64 hexadecimal characters of either case: the only hash text that may
// become part of a path or URL.
bool IsValid(std::string_view hash);
// The first eight characters, as log lines show a hash.
std::string_view Short(std::string_view hash);
// The two-character folder of a chunk: its hash's first two characters in lower case.
std::string Folder(std::string_view hash);
// "<folder>/<hash>" with the hash's own case; the hash must be valid.
std::string RelativePath(std::string_view hash);
// Whether the bytes' SHA-256 is the hash (compared without regard to case).
bool Matches(std::string_view hash, const std::vector<std::uint8_t>& data);
std::string Sha256HexOf(const std::vector<std::uint8_t>& data);
}  // namespace ChunkHash

}  // namespace QuendaLauncher
