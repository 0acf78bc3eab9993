// What other launchers and the tracker send: every peer message and endpoint text is either
// refused with InvalidDataError (or, for the address of a record, ArgumentError when used) or
// read into a record that writes back to text which reads back as the same record; endpoint
// texts that parse print back to text that parses to the same endpoint.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/PeerInfo.h"
#include "QuendaLauncher/Models/PeerMessages.h"
#include "QuendaLauncher/Utils/IpEndPoint.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using namespace QuendaLauncher;

const std::string kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kPeer = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kNode = "00112233445566778899aabbccddeeff00112233";

// Null bytes are written as the empty string, which reads back as no bytes.
void Normalize(ChunkResponseMessage& message) {
    if (!message.data) {
        message.data.emplace();
    }
}
template <class T>
void Normalize(T&) {}

void UseAddresses(const PeerInfo& peer) {
    try {
        const IpEndPoint endPoint = peer.ToEndPoint();
        if (IpEndPoint::Parse(endPoint.ToString()) != endPoint) {
            std::abort();
        }
    } catch (const ArgumentError&) {
    }
}

void UseAddresses(const PunchRequest& request) {
    if (const auto endPoint = request.UsableEndpoint(); endPoint && endPoint->Address.IsV6) {
        std::abort();  // the punch form has exactly one colon
    }
}

void UseAddresses(const PunchResponse& response) {
    for (const auto& request : Json::Items(response.Requests)) {
        UseAddresses(request);
    }
}

void UseAddresses(const PexMessage& message) {
    for (const auto& peer : message.ReceivedPeers(1)) {
        if (peer.PeerId.value_or("").empty() || peer.LastSeen != 1) {
            std::abort();
        }
        UseAddresses(peer);
    }
}

template <class T>
void UseAddresses(const T&) {}

template <class T>
void RoundTrip(std::string_view text) {
    std::optional<T> record;
    try {
        record = P2PJsonContext::Deserialize<T>(text);
    } catch (const InvalidDataError&) {
        return;
    }
    if (!record) {
        return;
    }
    UseAddresses(*record);
    const std::string written = P2PJsonContext::Serialize(*record);
    Normalize(*record);
    std::optional<T> again;
    try {
        again = P2PJsonContext::Deserialize<T>(written);
    } catch (const InvalidDataError&) {
        std::abort();  // what was read must read again once written
    }
    if (again != record) {
        std::abort();
    }
}

void Endpoints(std::string_view text) {
    if (const auto endPoint = IpEndPoint::Parse(text)) {
        if (IpEndPoint::Parse(endPoint->ToString()) != endPoint) {
            std::abort();
        }
    }
    if (const auto address = IpAddress::Parse(text)) {
        if (IpAddress::Parse(address->ToString()) != address) {
            std::abort();
        }
    }
    PunchRequest request;
    request.FromEndpoint = std::string(text);
    UseAddresses(request);
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "null",
        R"({"chunkHash":")" + kHash + R"("})",
        R"({"success":true,"data":"APv/ED4=","errorMessage":null})",
        R"({"success":false,"data":"","errorMessage":"Chunk not found"})",
        R"(DHT:{"type":"get_peers","nodeId":")" + kNode + R"(","infoHash":")" + kHash +
            R"(","target":null,"port":40000,"token":"0123456789abcdef","peers":[{"ip":"1.2.3.4","port":1,"peerId":")" +
            kPeer + R"(","candidates":[{"address":"::1","port":2,"relPort":3478}]}],"nodes":[{"nodeId":")" +
            kNode +
            R"(","endPoint":"[2001:db8::1]:6881","lastSeen":"2026-03-02T10:20:30Z","failCount":1},{"endPoint":null}]})",
        R"(PEX:{"type":"pex","peers":[{"peerId":")" + kPeer +
            R"(","ip":"203.0.113.9","port":40000,"chunks":[")" + kHash +
            R"("],"score":0.5,"p2pSuccessRate":1E+20,"udpEndpoint":"203.0.113.9:5000"},{"peerId":""}]})",
        R"({"requests":[{"from":")" + kPeer + R"(","to":")" + kPeer +
            R"(","fromEndpoint":"203.0.113.9:40000","timestamp":1767225600}]})",
        R"([{"from":")" + kPeer +
            R"(","to":"","type":"offer","candidates":[{"foundation":"1","transport":"tcp",)"
            R"("address":"10.0.0.2","port":5,"type":"srflx","priority":2130706431,"relAddr":"10.0.0.1","relPort":null}],)"
            R"("iceUfrag":"u","icePwd":"p","natType":"FullCone","timestamp":1}])",
        "203.0.113.9:40000",
        "[::ffff:1.2.3.4]:65535",
        "2001:db8::1:40000",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RoundTrip<ChunkRequestMessage>(text);
    RoundTrip<ChunkResponseMessage>(text);
    RoundTrip<PeerInfo>(text);
    RoundTrip<std::vector<PeerInfo>>(text);
    RoundTrip<PunchRequest>(text);
    RoundTrip<PunchResponse>(text);
    RoundTrip<SignalMessage>(text);
    RoundTrip<std::vector<SignalMessage>>(text);
    RoundTrip<ChunkUpdateRequest>(text);
    // Datagram payloads: with their prefix, and the same text read as the bare message.
    try {
        if (const auto message = ReadDhtPayload(text)) {
            RoundTrip<DhtMessage>(P2PJsonContext::Serialize(*message));
        }
        if (const auto message = ReadPexPayload(text)) {
            UseAddresses(*message);
            RoundTrip<PexMessage>(P2PJsonContext::Serialize(*message));
        }
    } catch (const InvalidDataError&) {
    }
    RoundTrip<DhtMessage>(text);
    RoundTrip<PexMessage>(text);
    Endpoints(text);
    return 0;
}
