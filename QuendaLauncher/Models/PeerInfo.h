#pragma once
// How a launcher makes itself known to the tracker and to other launchers (PeerInfo), and the
// wire form of one ICE candidate. Addresses and endpoints travel as text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Utils/IpEndPoint.h"

namespace QuendaLauncher {

// Limits of what peers and the tracker may send: records from them are read with these, so a
// hostile sender gets a read error rather than unbounded memory.
namespace PeerLimits {
inline constexpr std::size_t AddressText = 64;     // an address or endpoint text
inline constexpr std::size_t ShortText = 256;      // versions, ids, NAT names, ICE credentials
inline constexpr std::size_t Candidates = 64;      // ICE candidates of one peer
inline constexpr std::size_t Chunks = 65536;       // chunk hashes in one list
inline constexpr std::size_t TrackerPeers = 4096;  // records in the tracker's peer list
inline constexpr std::size_t DatagramBytes = 65536;
inline constexpr std::size_t TrackerDocumentBytes = std::size_t{16} << 20;
}  // namespace PeerLimits

struct IceCandidateDto {
    Json::String Foundation = std::string();
    Json::String Transport = std::string("udp");  // "tcp" for a TCP candidate
    Json::String Address = std::string();
    std::int32_t Port = 0;
    Json::String Type = std::string("host");  // "host", "srflx", "prflx" or "relay"
    std::int64_t Priority = 0;
    Json::String RelatedAddress;
    std::optional<std::int32_t> RelatedPort;

    friend bool operator==(const IceCandidateDto&, const IceCandidateDto&) = default;
};
TARNESK_JSON_RECORD(IceCandidateDto);

struct PeerInfo {
    Json::String IP = std::string();  // "0.0.0.0" in a presence-only record
    std::int32_t Port = 0;            // TCP port on which the peer serves chunks
    Json::String PeerId = std::string();
    Json::String Version = std::string();
    Json::String ServerId = std::string();
    std::int64_t LastSeen = 0;  // Unix seconds
    Json::List<std::string> AvailableChunks = std::vector<std::string>();
    Json::List<IceCandidateDto> Candidates;
    Json::String NatType;
    Json::String IceUfrag;
    Json::String IcePwd;
    std::int64_t DownloadSpeedBps = 0;
    std::int64_t UploadSpeedBps = 0;
    std::int32_t SessionDownloadedMb = 0;
    std::int32_t SessionUploadedMb = 0;
    std::int32_t InstalledServers = 0;
    std::int32_t CachedChunks = 0;
    Json::String UdpEndpoint;  // public endpoint of the punch socket: address text, ':', port
    double Score = 0;
    double P2PSuccessRate = 0;
    std::int32_t AvgPunchLatencyMs = 0;  // carries the punch success share in whole percent
    std::int32_t P2PDownloadedMb = 0;
    std::int32_t CdnDownloadedMb = 0;
    Json::String LogSessionId;
    Json::String DeviceId;
    Json::String UpdateChannel;
    Json::String GameUpdateChannel;

    // The endpoint to connect to: IP parsed as IPv4 or IPv6 text, with Port. Fails with
    // ArgumentError "Invalid IP address: " + IP when IP is not an address, and with an
    // out-of-range ArgumentError for a port outside 0 to 65535.
    IpEndPoint ToEndPoint() const;

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
TARNESK_JSON_RECORD(PeerInfo);

template <>
struct Json::DocumentLimit<PeerInfo> {
    static constexpr std::size_t Bytes = std::size_t{1} << 20;
};
template <>
struct Json::DocumentLimit<std::vector<PeerInfo>> {
    static constexpr std::size_t Bytes = PeerLimits::TrackerDocumentBytes;
    static constexpr std::size_t Items = PeerLimits::TrackerPeers;
};

// The success share for PeerInfo.P2PSuccessRate: successes among outcomes, rounded to two
// decimals with ties to even; 0 without outcomes.
double PeerSuccessRate(std::int64_t successes, std::int64_t outcomes);

// An endpoint in a record is its text form (IpEndPoint::ToString); a malformed text is a read error.
template <>
struct Json::Traits<IpEndPoint> {
    static const ValueOps& Ops();
};

}  // namespace QuendaLauncher
