#pragma once
// The small JSON messages of the peer-to-peer layer: chunk request and response of the TCP chunk
// protocol, DHT and peer-exchange datagrams, and the hole-punch and ICE signalling messages that
// the tracker relays. Every one of them comes from an untrusted sender: each is read with a size
// limit, bounded lists and strings, and checked ids, hashes and endpoints.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/DateTime.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Models/PeerInfo.h"

namespace QuendaLauncher {

namespace PeerLimits {
inline constexpr std::size_t ChunkRequestBytes = 1048576;  // the chunk protocol's request limit
inline constexpr std::size_t ChunkBytes = std::size_t{32} << 20;
inline constexpr std::size_t DhtPeers = 200;
inline constexpr std::size_t DhtNodes = 200;
inline constexpr std::size_t PexPeers = 50;  // a sender lists at most its first 50 known peers
inline constexpr std::size_t PunchRequests = 1024;
inline constexpr std::size_t Signals = 1024;
}  // namespace PeerLimits

struct ChunkRequestMessage {
    Json::String chunkHash = std::string();

    friend bool operator==(const ChunkRequestMessage&, const ChunkRequestMessage&) = default;
};
TARNESK_JSON_RECORD(ChunkRequestMessage);

struct ChunkResponseMessage {
    static constexpr std::string_view NotFoundMessage = "Chunk not found";

    bool success = false;
    Json::Bytes data;
    Json::String errorMessage;

    static ChunkResponseMessage Found(std::span<const std::uint8_t> bytes);
    static ChunkResponseMessage NotFound();

    friend bool operator==(const ChunkResponseMessage&, const ChunkResponseMessage&) = default;
};
TARNESK_JSON_RECORD(ChunkResponseMessage);

// Declared in the contract; nothing sends or reads it.
struct ChunkUpdateRequest {
    Json::String peerId = std::string();
    Json::String serverId = std::string();
    Json::List<std::string> chunks = std::vector<std::string>();

    friend bool operator==(const ChunkUpdateRequest&, const ChunkUpdateRequest&) = default;
};
TARNESK_JSON_RECORD(ChunkUpdateRequest);

struct DhtNode {
    Json::String nodeId = std::string();
    std::optional<IpEndPoint> endPoint;  // written as IpEndPoint::ToString text
    DateTime lastSeen;
    std::int32_t failCount = 0;

    friend bool operator==(const DhtNode&, const DhtNode&) = default;
};
TARNESK_JSON_RECORD(DhtNode);

struct DhtMessage {
    static constexpr std::string_view FindNode = "find_node";
    static constexpr std::string_view GetPeers = "get_peers";
    static constexpr std::string_view AnnouncePeer = "announce_peer";
    static constexpr std::string_view PayloadPrefix = "DHT:";

    Json::String type = std::string();
    Json::String nodeId = std::string();
    Json::String infoHash;
    Json::String target;
    std::int32_t port = 0;
    Json::String token;
    Json::List<PeerInfo> peers;
    Json::List<DhtNode> nodes;

    friend bool operator==(const DhtMessage&, const DhtMessage&) = default;
};
TARNESK_JSON_RECORD(DhtMessage);

struct PexMessage {
    static constexpr std::string_view PayloadPrefix = "PEX:";

    Json::String type = std::string();  // "pex" in what the launcher sends; not checked on receipt
    Json::List<PeerInfo> peers = std::vector<PeerInfo>();

    // What a receiver keeps: every listed peer with a peer id, its LastSeen set to the receive
    // time (Unix seconds).
    std::vector<PeerInfo> ReceivedPeers(std::int64_t receivedAtUnixSeconds) const;

    friend bool operator==(const PexMessage&, const PexMessage&) = default;
};
TARNESK_JSON_RECORD(PexMessage);

struct PunchRequest {
    Json::String FromPeerId = std::string();
    Json::String ToPeerId = std::string();
    Json::String FromEndpoint = std::string();  // address text, ':', decimal port
    std::int64_t Timestamp = 0;                 // Unix seconds

    // The requester's endpoint when FromEndpoint splits at colons into exactly an address and a
    // decimal port from 0 to 65535; nothing otherwise (so IPv6 text is never usable here).
    std::optional<IpEndPoint> UsableEndpoint() const;

    friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};
TARNESK_JSON_RECORD(PunchRequest);

struct PunchResponse {
    Json::List<PunchRequest> Requests = std::vector<PunchRequest>();

    friend bool operator==(const PunchResponse&, const PunchResponse&) = default;
};
TARNESK_JSON_RECORD(PunchResponse);

struct SignalMessage {
    static constexpr std::string_view Offer = "offer";
    static constexpr std::string_view Answer = "answer";

    Json::String FromPeerId = std::string();
    Json::String ToPeerId = std::string();
    Json::String Type = std::string();
    Json::List<IceCandidateDto> Candidates = std::vector<IceCandidateDto>();
    Json::String IceUfrag = std::string();
    Json::String IcePwd = std::string();
    Json::String NatType = std::string();
    std::int64_t Timestamp = 0;

    // Only an exact "offer" is answered.
    bool IsOffer() const { return Json::Text(Type) == Offer; }

    friend bool operator==(const SignalMessage&, const SignalMessage&) = default;
};
TARNESK_JSON_RECORD(SignalMessage);

// The payload of a DHT or peer-exchange datagram: the prefix, then the message's JSON.
std::string DhtPayload(const DhtMessage& message);
std::string PexPayload(const PexMessage& message);
// The message of a datagram payload; nothing when it lacks the prefix or holds the literal
// null. A payload with the prefix and a broken message fails with InvalidDataError.
std::optional<DhtMessage> ReadDhtPayload(std::string_view payload);
std::optional<PexMessage> ReadPexPayload(std::string_view payload);

template <>
struct Json::DocumentLimit<ChunkRequestMessage> {
    static constexpr std::size_t Bytes = PeerLimits::ChunkRequestBytes;
};
template <>
struct Json::DocumentLimit<ChunkResponseMessage> {
    // The Base64 text of the largest chunk, and room for the other members.
    static constexpr std::size_t Bytes = (PeerLimits::ChunkBytes + 2) / 3 * 4 + 4096;
};
template <>
struct Json::DocumentLimit<DhtMessage> {
    static constexpr std::size_t Bytes = PeerLimits::DatagramBytes;
};
template <>
struct Json::DocumentLimit<PexMessage> {
    static constexpr std::size_t Bytes = PeerLimits::DatagramBytes;
};
template <>
struct Json::DocumentLimit<PunchRequest> {
    static constexpr std::size_t Bytes = PeerLimits::DatagramBytes;
};
template <>
struct Json::DocumentLimit<PunchResponse> {
    static constexpr std::size_t Bytes = PeerLimits::TrackerDocumentBytes;
};
template <>
struct Json::DocumentLimit<SignalMessage> {
    static constexpr std::size_t Bytes = std::size_t{1} << 20;
};
template <>
struct Json::DocumentLimit<std::vector<SignalMessage>> {
    static constexpr std::size_t Bytes = PeerLimits::TrackerDocumentBytes;
    static constexpr std::size_t Items = PeerLimits::Signals;
};

}  // namespace QuendaLauncher
