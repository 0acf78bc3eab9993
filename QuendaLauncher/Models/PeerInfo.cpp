/*
 * Defines how a peer's record and its ICE candidates are mapped to JSON, with limits on texts and
 * lists, and turns the record's address text and port into an endpoint. Endpoints that are members
 * of other records pass through the Traits operations at the end, which write them as text and
 * parse them on reading. A success share for the record is computed here too.
 */
#include "QuendaLauncher/Models/PeerInfo.h"

#include <cmath>

#include "QuendaLauncher/Base/Failures.h"

namespace QuendaLauncher {

using Json::Bounds;
using Json::Check;
using namespace PeerLimits;

// The quoted keys are the wire names and are independent of the members: RelatedAddress travels as
// "relAddr", AvailableChunks as "chunks". Changing a key breaks the exchange with launchers that
// use the old one, while a member can be renamed freely. Chunk hashes are checked one by one
// besides the limit on their number.
TARNESK_JSON_CONTRACT(IceCandidateDto,
                      JsonFieldNamed(IceCandidateDto, Foundation, "foundation", Bounds::Text(ShortText)),
                      JsonFieldNamed(IceCandidateDto, Transport, "transport", Bounds::Text(ShortText)),
                      JsonFieldNamed(IceCandidateDto, Address, "address", Bounds::Text(AddressText)),
                      JsonFieldNamed(IceCandidateDto, Port, "port"),
                      JsonFieldNamed(IceCandidateDto, Type, "type", Bounds::Text(ShortText)),
                      JsonFieldNamed(IceCandidateDto, Priority, "priority"),
                      JsonFieldNamed(IceCandidateDto, RelatedAddress, "relAddr", Bounds::Text(AddressText)),
                      JsonFieldNamed(IceCandidateDto, RelatedPort, "relPort"))

TARNESK_JSON_CONTRACT(
    PeerInfo, JsonFieldNamed(PeerInfo, IP, "ip", Bounds::Text(AddressText)),
    JsonFieldNamed(PeerInfo, Port, "port"), JsonFieldNamed(PeerInfo, PeerId, "peerId", Check::PeerId),
    JsonFieldNamed(PeerInfo, Version, "version", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, ServerId, "serverId", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, LastSeen, "lastSeen"),
    JsonFieldNamed(PeerInfo, AvailableChunks, "chunks", Check::ContentHash, Bounds::List(Chunks)),
    JsonFieldNamed(PeerInfo, Candidates, "candidates", Bounds::List(PeerLimits::Candidates)),
    JsonFieldNamed(PeerInfo, NatType, "natType", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, IceUfrag, "iceUfrag", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, IcePwd, "icePwd", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, DownloadSpeedBps, "downloadSpeedBps"),
    JsonFieldNamed(PeerInfo, UploadSpeedBps, "uploadSpeedBps"),
    JsonFieldNamed(PeerInfo, SessionDownloadedMb, "sessionDownloadedMb"),
    JsonFieldNamed(PeerInfo, SessionUploadedMb, "sessionUploadedMb"),
    JsonFieldNamed(PeerInfo, InstalledServers, "installedServers"),
    JsonFieldNamed(PeerInfo, CachedChunks, "cachedChunks"),
    JsonFieldNamed(PeerInfo, UdpEndpoint, "udpEndpoint", Bounds::Text(AddressText)),
    JsonFieldNamed(PeerInfo, Score, "score"), JsonFieldNamed(PeerInfo, P2PSuccessRate, "p2pSuccessRate"),
    JsonFieldNamed(PeerInfo, AvgPunchLatencyMs, "avgPunchLatencyMs"),
    JsonFieldNamed(PeerInfo, P2PDownloadedMb, "p2pDownloadedMb"),
    JsonFieldNamed(PeerInfo, CdnDownloadedMb, "cdnDownloadedMb"),
    JsonFieldNamed(PeerInfo, LogSessionId, "logSessionId", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, DeviceId, "deviceId", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, UpdateChannel, "updateChannel", Bounds::Text(ShortText)),
    JsonFieldNamed(PeerInfo, GameUpdateChannel, "gameUpdateChannel", Bounds::Text(ShortText)))

IpEndPoint PeerInfo::ToEndPoint() const {
    const auto address = IpAddress::Parse(Json::Text(IP));
    // The address is tested before the port, so a record with both wrong reports the address. The
    // text is passed to the message with the 64 limit because it may come from another peer.
    if (!address) {
        throw ArgumentError("Invalid IP address: " + BoundForMessage(Json::Text(IP), AddressText), "IP");
    }
    // Make is used rather than filling the endpoint directly because Port is a signed 32-bit
    // number from the record and may lie outside 0 to 65535.
    return IpEndPoint::Make(*address, Port);
}

double PeerSuccessRate(std::int64_t successes, std::int64_t outcomes) {
    // Keeps the division below away from zero; a negative count is treated as no outcomes.
    if (outcomes <= 0) {
        return 0;
    }
    // nearbyint rounds half to even in the default rounding mode; the share is scaled in
    // integers first so 7/8 is exactly 87.5 before rounding.
    const double percent = static_cast<double>(successes) * 100.0 / static_cast<double>(outcomes);
    // Rounds in whole percent, then returns to a share: 7 of 8 is 87.5, which goes to the even 88
    // and gives 0.88, while 5 of 8 is 62.5 and gives 0.62.
    return std::nearbyint(percent) / 100.0;
}

const Json::ValueOps& Json::Traits<IpEndPoint>::Ops() {
    // The table is built once, on the first call, and lives until the program ends, so the
    // returned reference stays valid.
    static const ValueOps ops = [] {
        ValueOps made;
        made.expected = "an endpoint text (address:port, [IPv6]:port)";
        made.write = [](Writer& writer, const void* value) {
            // The operations receive untyped pointers; the casts here and below hold only for a
            // value that really is an IpEndPoint.
            writer.String(static_cast<const IpEndPoint*>(value)->ToString());
        };
        made.scalar = [](void* value, Scalar& event) {
            // The kind is tested first, since the text is looked at only for a string. A text of
            // 64 bytes passes on to the parser and one of 65 is refused before any parsing.
            if (event.kind != Scalar::Kind::String || event.text->size() > AddressText) {
                return false;
            }
            // The target is assigned only after a successful parse, so a malformed text leaves its
            // former value in place and is reported by the false result.
            const auto parsed = IpEndPoint::Parse(*event.text);
            if (parsed) {
                *static_cast<IpEndPoint*>(value) = *parsed;
            }
            return parsed.has_value();
        };
        return made;
    }();
    return ops;
}

}  // namespace QuendaLauncher
