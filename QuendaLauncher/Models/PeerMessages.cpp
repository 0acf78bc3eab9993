/*
 * Maps the peer-to-peer messages to JSON with their checks and limits, and holds the steps between
 * a raw message and what the launcher uses. Outgoing DHT and peer-exchange messages are serialized
 * behind a prefix; incoming payloads are matched against that prefix, stripped and deserialized.
 * After reading, ReceivedPeers filters a peer list and UsableEndpoint parses a requester's
 * address, because the contract bounds those fields without proving that they can be used.
 */
#include "QuendaLauncher/Models/PeerMessages.h"

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

using Json::Bounds;
using Json::Check;
using namespace PeerLimits;

// The named checks examine ids, hashes and tokens, and the bounds cap texts and lists: a DHT
// message may list 200 peers and 200 nodes, a peer-exchange message 50 peers. The chunk data has
// no bound of its own here; the document limit of its message, 44743340 bytes, covers it.
TARNESK_JSON_CONTRACT(ChunkRequestMessage, JsonField(ChunkRequestMessage, chunkHash, Check::ContentHash))

TARNESK_JSON_CONTRACT(ChunkResponseMessage, JsonField(ChunkResponseMessage, success),
                      JsonField(ChunkResponseMessage, data),
                      JsonField(ChunkResponseMessage, errorMessage, Bounds::Text(ShortText)))

TARNESK_JSON_CONTRACT(ChunkUpdateRequest, JsonField(ChunkUpdateRequest, peerId, Check::PeerId),
                      JsonField(ChunkUpdateRequest, serverId, Bounds::Text(ShortText)),
                      JsonField(ChunkUpdateRequest, chunks, Check::ContentHash, Bounds::List(Chunks)))

TARNESK_JSON_CONTRACT(DhtNode, JsonField(DhtNode, nodeId, Check::DhtNodeId), JsonField(DhtNode, endPoint),
                      JsonField(DhtNode, lastSeen), JsonField(DhtNode, failCount))

TARNESK_JSON_CONTRACT(DhtMessage, JsonField(DhtMessage, type, Bounds::Text(ShortText)),
                      JsonField(DhtMessage, nodeId, Check::DhtNodeId),
                      JsonField(DhtMessage, infoHash, Bounds::Text(ShortText)),
                      JsonField(DhtMessage, target, Check::DhtNodeId), JsonField(DhtMessage, port),
                      JsonField(DhtMessage, token, Check::DhtToken),
                      JsonField(DhtMessage, peers, Bounds::List(DhtPeers)),
                      JsonField(DhtMessage, nodes, Bounds::List(DhtNodes)))

TARNESK_JSON_CONTRACT(PexMessage, JsonField(PexMessage, type, Bounds::Text(ShortText)),
                      JsonField(PexMessage, peers, Bounds::List(PexPeers)))

TARNESK_JSON_CONTRACT(PunchRequest, JsonFieldNamed(PunchRequest, FromPeerId, "from", Check::PeerId),
                      JsonFieldNamed(PunchRequest, ToPeerId, "to", Check::PeerId),
                      JsonFieldNamed(PunchRequest, FromEndpoint, "fromEndpoint", Bounds::Text(AddressText)),
                      JsonFieldNamed(PunchRequest, Timestamp, "timestamp"))

TARNESK_JSON_CONTRACT(PunchResponse,
                      JsonFieldNamed(PunchResponse, Requests, "requests", Bounds::List(PunchRequests)))

TARNESK_JSON_CONTRACT(SignalMessage, JsonFieldNamed(SignalMessage, FromPeerId, "from", Check::PeerId),
                      JsonFieldNamed(SignalMessage, ToPeerId, "to", Check::PeerId),
                      JsonFieldNamed(SignalMessage, Type, "type", Bounds::Text(ShortText)),
                      JsonFieldNamed(SignalMessage, Candidates, "candidates",
                                     Bounds::List(PeerLimits::Candidates)),
                      JsonFieldNamed(SignalMessage, IceUfrag, "iceUfrag", Bounds::Text(ShortText)),
                      JsonFieldNamed(SignalMessage, IcePwd, "icePwd", Bounds::Text(ShortText)),
                      JsonFieldNamed(SignalMessage, NatType, "natType", Bounds::Text(ShortText)),
                      JsonFieldNamed(SignalMessage, Timestamp, "timestamp"))

ChunkResponseMessage ChunkResponseMessage::Found(std::span<const std::uint8_t> bytes) {
    // Copies the bytes, so the caller's buffer may go once this returns. An empty span still gives
    // data that is present but empty, unlike the absent data of NotFound.
    return ChunkResponseMessage{true, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::nullopt};
}

ChunkResponseMessage ChunkResponseMessage::NotFound() {
    return ChunkResponseMessage{false, std::nullopt, std::string(NotFoundMessage)};
}

std::vector<PeerInfo> PexMessage::ReceivedPeers(std::int64_t receivedAtUnixSeconds) const {
    std::vector<PeerInfo> received;
    for (const PeerInfo& peer : Json::Items(peers)) {
        // Entries without an id are dropped; the others keep their order, and repeated ids are not
        // merged.
        if (!Json::Text(peer.PeerId).empty()) {
            received.push_back(peer);
            // Changes the copy, not the message. The sender's own time is overwritten, so ages are
            // measured by the receiver's clock alone.
            received.back().LastSeen = receivedAtUnixSeconds;
        }
    }
    return received;
}

std::optional<IpEndPoint> PunchRequest::UsableEndpoint() const {
    const std::string_view text = Json::Text(FromEndpoint);
    const auto colon = text.find(':');
    // Requires exactly one colon. With it at index 9, the address is the characters 0 to 8 and the
    // port starts at 10. A text such as ":4000" passes this test and is left to the address parser
    // with an empty part.
    if (text.empty() || colon == std::string_view::npos ||
        text.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    const auto address = IpAddress::Parse(text.substr(0, colon));
    const auto port = ParsePort(text.substr(colon + 1));
    if (!address || !port) {
        return std::nullopt;
    }
    // The endpoint can be filled directly, since ParsePort has already confined the port to its
    // range.
    return IpEndPoint{*address, *port};
}

namespace {

// Shared by both readers; an empty result means either another kind of payload or a JSON null, and
// the caller cannot tell which.
template <class T>
std::optional<T> ReadPayload(std::string_view payload, std::string_view prefix) {
    // Compares exactly, so "dht:" is not accepted for "DHT:". It also ensures that the payload is
    // at least as long as the prefix, which keeps the substr below within range.
    if (!payload.starts_with(prefix)) {
        return std::nullopt;
    }
    return P2PJsonContext::Deserialize<T>(payload.substr(prefix.size()));
}

}  // namespace

std::string DhtPayload(const DhtMessage& message) {
    return std::string(DhtMessage::PayloadPrefix) + P2PJsonContext::Serialize(message);
}

std::string PexPayload(const PexMessage& message) {
    return std::string(PexMessage::PayloadPrefix) + P2PJsonContext::Serialize(message);
}

// A peer-exchange payload gives nothing here rather than an error, so a receiver can offer the
// same datagram to both readers in turn.
std::optional<DhtMessage> ReadDhtPayload(std::string_view payload) {
    return ReadPayload<DhtMessage>(payload, DhtMessage::PayloadPrefix);
}

std::optional<PexMessage> ReadPexPayload(std::string_view payload) {
    return ReadPayload<PexMessage>(payload, PexMessage::PayloadPrefix);
}

}  // namespace QuendaLauncher
