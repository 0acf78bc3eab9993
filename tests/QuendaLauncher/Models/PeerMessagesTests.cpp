/*
 * Pins the JSON and datagram text that peers and trackers exchange: chunk, DHT, PEX, punch and
 * signal messages. Most tests read literal text into a record, or write a record and compare the
 * exact text, so a changed member name, order or default shows up here. DHT and PEX payloads carry
 * a prefix before the JSON, and their readers tell foreign text (no value) from broken text (an
 * InvalidDataError). Refusals are checked through ReadError, whose message must name the broken
 * rule or the member.
 */
#include "QuendaLauncher/Models/PeerMessages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuendaLauncher/Base/Failures.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

using testing::HasSubstr;
using Testing::ReadError;
using Testing::ReadRecord;

using Testing::kHash;
using Testing::kPeerId;
const std::string kNodeId = "00112233445566778899aabbccddeeff00112233";

TEST(ChunkMessages, ResponsesCarryTheirBytesAsBase64) {
    // A missing chunk writes its data as an empty string and not as null.
    EXPECT_EQ(P2PJsonContext::Serialize(ChunkResponseMessage::NotFound()),
              R"({"success":false,"data":"","errorMessage":"Chunk not found"})");

    // Five bytes are one group of three and a tail of two, so the text ends in one '='. The group
    // 00 FB FF encodes to "APv/", whose slash tells the standard Base64 alphabet from the URL one.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFB, 0xFF, 0x10, 0x3E};
    const std::string found = P2PJsonContext::Serialize(ChunkResponseMessage::Found(bytes));
    EXPECT_EQ(found, R"({"success":true,"data":"APv/ED4=","errorMessage":null})");
    EXPECT_EQ(ReadRecord<ChunkResponseMessage>(found).data, bytes);

    // Null and "" stay distinct: null reads as no data, "" as a chunk of zero bytes.
    EXPECT_EQ(ReadRecord<ChunkResponseMessage>(R"({"data":null})").data, std::nullopt);
    EXPECT_EQ(ReadRecord<ChunkResponseMessage>(R"({"data":""})").data, std::vector<std::uint8_t>());
    // In turn: padding left off, a space inside, padding in the middle, a character of the URL
    // alphabet, a number instead of text, and padding alone.
    for (const char* broken : {R"({"data":"APv/ED4"})", R"({"data":"AP v/ED4="})", R"({"data":"A=v/ED4="})",
                               R"({"data":"AP-_ED4="})", R"({"data":5})", R"({"data":"===="})"}) {
        EXPECT_THAT(ReadError<ChunkResponseMessage>(broken), HasSubstr("expects null or a Base64 string"))
            << broken;
    }
    // Sizes 0 to 6 cover each remainder of division by three at least twice, and so each padding
    // length: none for 0, 3 and 6, two signs for 1 and 4, one for 2 and 5.
    for (std::size_t size = 0; size < 7; ++size) {
        const std::vector<std::uint8_t> run(size, static_cast<std::uint8_t>(0xA5 + size));
        EXPECT_EQ(
            ReadRecord<ChunkResponseMessage>(P2PJsonContext::Serialize(ChunkResponseMessage::Found(run)))
                .data,
            run);
    }
}

TEST(ChunkMessages, RequestsNameAContentHash) {
    EXPECT_EQ(ReadRecord<ChunkRequestMessage>(R"({"chunkHash":")" + kHash + R"("})").chunkHash, kHash);
    // The hash is checked while reading, so text shaped like a path never reaches a caller as a
    // chunk name.
    EXPECT_THAT(ReadError<ChunkRequestMessage>(R"({"chunkHash":"../../secret"})"), HasSubstr("chunkHash"));
    // The value alone fills the whole byte limit, and the JSON around it goes over. The size is
    // what gets reported, although the value is no hash either.
    EXPECT_THAT(ReadError<ChunkRequestMessage>(R"({"chunkHash":")" +
                                               std::string(PeerLimits::ChunkRequestBytes, 'a') + R"("})"),
                HasSubstr("more than the limit"));
    EXPECT_EQ(P2PJsonContext::Serialize(ChunkUpdateRequest{}), R"({"peerId":"","serverId":"","chunks":[]})");
}

TEST(DhtMessages, RequestsAreWrittenWithEveryName) {
    DhtMessage request;
    request.type = std::string(DhtMessage::FindNode);
    request.nodeId = kNodeId;
    request.target = kNodeId;
    // Unset members are still written, as null or 0.
    EXPECT_EQ(DhtPayload(request), R"(DHT:{"type":"find_node","nodeId":")" + kNodeId +
                                       R"(","infoHash":null,"target":")" + kNodeId +
                                       R"(","port":0,"token":null,"peers":null,"nodes":null})");
    EXPECT_EQ(ReadDhtPayload(DhtPayload(request)), request);
    EXPECT_EQ(ReadDhtPayload(P2PJsonContext::Serialize(request)), std::nullopt);  // no prefix: no reply
    // A prefixed null counts as no message, while cut-off JSON after the prefix throws, so a
    // caller has to handle both outcomes.
    EXPECT_EQ(ReadDhtPayload("DHT:null"), std::nullopt);
    EXPECT_THROW(ReadDhtPayload("DHT:{"), InvalidDataError);
}

TEST(DhtMessages, NodeEndpointsOfBothFamiliesReadBack) {
    // Three nodes cover an IPv4 endpoint, an IPv6 endpoint in brackets and a null one, with times
    // both with and without the zone mark.
    const std::string reply = R"({"type":"get_peers","nodeId":")" + kNodeId +
                              R"(","token":"0123456789abcdef","peers":[{"ip":"1.2.3.4","port":1}],)"
                              R"("nodes":[{"nodeId":")" +
                              kNodeId +
                              R"(","endPoint":"203.0.113.9:6881","lastSeen":"2026-03-02T10:20:30Z",)"
                              R"("failCount":2},{"nodeId":")" +
                              kNodeId +
                              R"(","endPoint":"[2001:db8::1]:6881","lastSeen":"0001-01-01T00:00:00",)"
                              R"("failCount":0},{"nodeId":")" +
                              kNodeId +
                              R"(","endPoint":null,"lastSeen":"0001-01-01T00:00:00","failCount":0}]})";
    const auto message = ReadRecord<DhtMessage>(reply);
    // Json::Items gives an empty list for a missing one, so this fails cleanly instead of reading
    // through an empty optional.
    ASSERT_EQ(Json::Items(message.nodes).size(), 3u);
    EXPECT_EQ(message.nodes->at(0).endPoint->ToString(), "203.0.113.9:6881");
    EXPECT_TRUE(message.nodes->at(1).endPoint->Address.IsV6);
    EXPECT_EQ(message.nodes->at(2).endPoint, std::nullopt);
    // Records are compared and not texts, because the reply leaves out members such as infoHash
    // that the writer adds as null.
    EXPECT_EQ(ReadRecord<DhtMessage>(P2PJsonContext::Serialize(message)), message);
}

TEST(DhtMessages, MalformedIdsEndpointsAndCountsAreReadErrors) {
    // Wraps the fields in a message with a single node, so the error path starts with nodes[0].
    const auto node = [](const std::string& fields) { return R"({"nodes":[{)" + fields + "}]}"; };
    // The ids fail by length (3 and 41 digits instead of 40) or by a character that is not
    // hexadecimal. The endpoints fail as a host name, a port above 65535, IPv6 without brackets
    // and an object in place of text. For infoHash the case tests only the length, 257 against
    // 256.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"nodeId":"abc"})", "is not a node id"},
        {R"({"nodeId":")" + kNodeId + R"(0"})", "is not a node id"},
        {R"({"target":"zz112233445566778899aabbccddeeff00112233"})", "is not a node id"},
        {R"({"token":"0123456789abcdeg"})", "is not a token"},
        {node(R"("endPoint":"host:6881")"), "nodes[0].endPoint"},
        {node(R"("endPoint":"1.2.3.4:70000")"), "nodes[0].endPoint"},
        {node(R"("endPoint":"::1:6881")"), "nodes[0].endPoint"},
        {node(R"("endPoint":{"address":"1.2.3.4"})"), "nodes[0].endPoint"},
        {R"({"infoHash":")" + std::string(257, 'a') + R"("})", "longer than 256"},
    };
    for (const auto& [text, reason] : cases) {
        EXPECT_THAT(ReadError<DhtMessage>(text), HasSubstr(reason)) << text;
    }
    std::string nodes;
    // The loop includes the limit itself, so it builds one node too many: 201 against the 200 in
    // the message.
    for (std::size_t i = 0; i <= PeerLimits::DhtNodes; ++i) {
        nodes += std::string(i ? "," : "") + "{}";
    }
    EXPECT_THAT(ReadError<DhtMessage>(R"({"nodes":[)" + nodes + "]}"),
                HasSubstr("member 'nodes' of DhtMessage has more than 200 items"));
    // As many characters as a datagram may hold, plus the JSON around them, exceed the size limit.
    EXPECT_THAT(ReadError<DhtMessage>(R"({"type":")" + std::string(PeerLimits::DatagramBytes, 'x') + R"("})"),
                HasSubstr("more than the limit"));
}

// Only the empty default stands for "no id"; an id of white space is as malformed as any other
// text, and a receiver that keys peers by id would otherwise keep it as a real one.
TEST(PeerMessages, IdsOfWhiteSpaceAreReadErrors) {
    EXPECT_THAT(ReadError<PexMessage>(R"({"peers":[{"peerId":"   "}]})"), HasSubstr("is not a peer id"));
    EXPECT_THAT(ReadError<SignalMessage>(R"({"from":" "})"), HasSubstr("is not a peer id"));
    // The raw string holds a JSON escape, so the id that gets checked is a real tab character.
    EXPECT_THAT(ReadError<DhtMessage>(R"({"nodeId":"\t"})"), HasSubstr("is not a node id"));
    EXPECT_THAT(ReadError<DhtMessage>(R"({"nodes":[{"nodeId":" "}]})"), HasSubstr("is not a node id"));
    EXPECT_THAT(ReadError<DhtMessage>(R"({"token":"  "})"), HasSubstr("is not a token"));
}

TEST(PexMessages, ReceiverKeepsPeersWithAnIdAndStampsThem) {
    // The prefix decides what the payload is; the odd type inside does not stop the reading.
    const auto message = ReadPexPayload(R"(PEX:{"type":"not-pex","peers":[{"peerId":")" + kPeerId +
                                        R"(","lastSeen":5},{"peerId":"","ip":"1.2.3.4"}]})");
    ASSERT_TRUE(message.has_value());
    // The time passed in replaces the sender's 5, and the second peer is dropped because its id is
    // empty, even though it has an address.
    const auto peers = message->ReceivedPeers(1767225600);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].PeerId, kPeerId);
    EXPECT_EQ(peers[0].LastSeen, 1767225600);

    // A list exactly at the limit reads back equal; one more empty peer makes the exchange throw.
    PexMessage sent{"pex", std::vector<PeerInfo>(PeerLimits::PexPeers)};
    EXPECT_EQ(ReadPexPayload(PexPayload(sent)), sent);
    sent.peers->emplace_back();
    EXPECT_THROW(ReadPexPayload(PexPayload(sent)), InvalidDataError);
    EXPECT_EQ(ReadPexPayload("DHT:{}"), std::nullopt);
}

TEST(PunchMessages, OnlyAnAddressAndADecimalPortAreUsable) {
    // Port 0 passes and 65536 does not. IPv6 is refused here even in brackets, unlike in the node
    // endpoints of DHT messages.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"203.0.113.9:40000", "203.0.113.9:40000"},
        {"203.0.113.9:0", "203.0.113.9:0"},
        {"203.0.113.9", std::nullopt},
        {"203.0.113.9:port", std::nullopt},
        {"203.0.113.9:65536", std::nullopt},
        {"203.0.113.9:-1", std::nullopt},
        {"[2001:db8::1]:40000", std::nullopt},
        {"2001:db8::1:40000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [endpoint, usable] : cases) {
        PunchRequest request;
        request.FromEndpoint = endpoint;
        const auto parsed = request.UsableEndpoint();
        // Turns the parsed endpoint back into text, so one comparison covers both refusal and
        // value.
        EXPECT_EQ(parsed ? std::optional(parsed->ToString()) : std::nullopt, usable) << endpoint;
    }
    const std::string response = R"({"requests":[{"from":")" + kPeerId + R"(","to":")" + kPeerId +
                                 R"(","fromEndpoint":"203.0.113.9:40000","timestamp":1767225600}]})";
    EXPECT_EQ(P2PJsonContext::Serialize(ReadRecord<PunchResponse>(response)), response);
    // The error path uses the JSON name and the item's index, not the C++ field name.
    EXPECT_THAT(ReadError<PunchResponse>(R"({"requests":[{"from":"x"}]})"), HasSubstr("requests[0].from"));
}

TEST(SignalMessages, DefaultsAndTheOfferRule) {
    EXPECT_EQ(P2PJsonContext::Serialize(SignalMessage{}),
              R"({"from":"","to":"","type":"","candidates":[],"iceUfrag":"","icePwd":"","natType":"",)"
              R"("timestamp":0})");
    SignalMessage signal;
    // The type must match "offer" exactly: a capital letter or a trailing space makes it something
    // else.
    for (const auto& [type, offer] : std::vector<std::pair<std::string, bool>>{
             {"offer", true}, {"Offer", false}, {"answer", false}, {"offer ", false}}) {
        signal.Type = type;
        EXPECT_EQ(signal.IsOffer(), offer) << type;
    }
    // The list is the document itself. The signal leaves out its receiver, which is allowed
    // because an empty id is the default.
    const auto signals = P2PJsonContext::Deserialize<std::vector<SignalMessage>>(
        R"([{"from":")" + kPeerId + R"(","type":"offer","candidates":[{"address":"10.0.0.2","port":5}]}])");
    ASSERT_TRUE(signals.has_value());
    ASSERT_EQ(signals->size(), 1u);
    EXPECT_TRUE(signals->front().IsOffer());
    EXPECT_THAT(ReadError<SignalMessage>(R"({"to":"not-a-peer"})"), HasSubstr("is not a peer id"));
}

// Tracker answers are whole lists of records; a list of empty objects costs a few bytes per
// record on the wire and hundreds in memory, so the lists are bounded by their item count.
TEST(TrackerLists, HoldAtMostTheirItemLimit) {
    // For a count of 3 this returns [{},{},{}].
    const auto emptyObjects = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) {
            text += i ? ",{}" : "{}";
        }
        return text + "]";
    };
    // Exactly the limit is read and one more is refused. The message speaks of the document
    // because a top-level list has no member name.
    EXPECT_EQ(ReadRecord<std::vector<PeerInfo>>(emptyObjects(PeerLimits::TrackerPeers)).size(),
              PeerLimits::TrackerPeers);
    EXPECT_THAT(
        ReadError<std::vector<PeerInfo>>(emptyObjects(PeerLimits::TrackerPeers + 1)),
        HasSubstr("the document has more than " + std::to_string(PeerLimits::TrackerPeers) + " items"));
    EXPECT_EQ(ReadRecord<std::vector<SignalMessage>>(emptyObjects(PeerLimits::Signals)).size(),
              PeerLimits::Signals);
    EXPECT_THAT(ReadError<std::vector<SignalMessage>>(emptyObjects(PeerLimits::Signals + 1)),
                HasSubstr("the document has more than " + std::to_string(PeerLimits::Signals) + " items"));
}

}  // namespace
}  // namespace QuendaLauncher
