/*
 * Pins the text form of a peer record and its connection candidates, the reading and writing of
 * endpoints, and the rounding of success rates. Records go through P2PJsonContext in both
 * directions, and exact text is compared where names and order matter. Bad input fails in two
 * ways: while reading JSON as an InvalidDataError, or later in ToEndPoint as an ArgumentError,
 * since the address stays plain text in the record until then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/PeerInfo.h"
#include "QuendaLauncher/Utils/IpEndPoint.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

using testing::HasSubstr;
using Testing::ReadError;
using Testing::ReadRecord;

using Testing::kHash;
using Testing::kPeerId;

TEST(PeerInfo, DefaultRecordIsWrittenWithEveryNameInOrder) {
    // Optional members are written as null, the chunk list as [] and numbers as 0; nothing is left
    // out.
    EXPECT_EQ(P2PJsonContext::Serialize(PeerInfo{}),
              R"({"ip":"","port":0,"peerId":"","version":"","serverId":"","lastSeen":0,"chunks":[],)"
              R"("candidates":null,"natType":null,"iceUfrag":null,"icePwd":null,"downloadSpeedBps":0,)"
              R"("uploadSpeedBps":0,"sessionDownloadedMb":0,"sessionUploadedMb":0,"installedServers":0,)"
              R"("cachedChunks":0,"udpEndpoint":null,"score":0,"p2pSuccessRate":0,"avgPunchLatencyMs":0,)"
              R"("p2pDownloadedMb":0,"cdnDownloadedMb":0,"logSessionId":null,"deviceId":null,)"
              R"("updateChannel":null,"gameUpdateChannel":null})");
}

TEST(PeerInfo, FullRecordRoundTripsToTheSameText) {
    // Members stand in the order the writer uses, so the result can be compared as text. The
    // download speed of 5000000000 does not fit in 32 bits, and the two candidates cover a null
    // and a set related address.
    const std::string text =
        R"({"ip":"2001:db8::7","port":40000,"peerId":")" + kPeerId +
        R"(","version":"2.1.0","serverId":"tarnesk","lastSeen":1767225600,"chunks":[")" + kHash +
        R"("],"candidates":[{"foundation":"1","transport":"udp","address":"192.168.1.5","port":50000,)"
        R"("type":"host","priority":2130706431,"relAddr":null,"relPort":null},{"foundation":"2",)"
        R"("transport":"tcp","address":"203.0.113.9","port":9,"type":"srflx","priority":1,)"
        R"("relAddr":"192.168.1.5","relPort":3478}],"natType":"FullCone","iceUfrag":"uf","icePwd":"pw",)"
        R"("downloadSpeedBps":5000000000,"uploadSpeedBps":1,"sessionDownloadedMb":2,"sessionUploadedMb":3,)"
        R"("installedServers":1,"cachedChunks":4,"udpEndpoint":"203.0.113.9:5000","score":0.5,)"
        R"("p2pSuccessRate":0.88,"avgPunchLatencyMs":75,"p2pDownloadedMb":5,"cdnDownloadedMb":6,)"
        R"("logSessionId":"0123456789abcdef","deviceId":"dev","updateChannel":"stable","gameUpdateChannel":"beta"})";
    const auto peer = ReadRecord<PeerInfo>(text);
    EXPECT_EQ(P2PJsonContext::Serialize(peer), text);
    ASSERT_EQ(Json::Items(peer.Candidates).size(), 2u);
    EXPECT_EQ(peer.Candidates->at(1).RelatedPort, 3478);
    EXPECT_EQ(peer.Candidates->at(0).RelatedPort, std::nullopt);

    const auto list = P2PJsonContext::Deserialize<std::vector<PeerInfo>>("[" + text + "," + text + "]");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 2u);
}

TEST(PeerInfo, MissingMembersAndNullsReadAsTheContractSays) {
    const auto peer = ReadRecord<PeerInfo>(R"({"ip":"1.2.3.4","port":1})");
    // Absent candidates stay null, while an absent chunk list becomes empty, so the two must be
    // handled differently.
    EXPECT_EQ(peer.Candidates, std::nullopt);  // a tracker entry without candidates
    EXPECT_EQ(peer.AvailableChunks, std::vector<std::string>());

    // An explicit null and a missing member give the same result for the related port.
    const auto candidate = ReadRecord<IceCandidateDto>(R"({"relPort":null})");
    EXPECT_EQ(candidate.RelatedPort, std::nullopt);
    EXPECT_EQ(candidate.Transport, "udp");
    EXPECT_EQ(candidate.Type, "host");
    EXPECT_EQ(ReadRecord<IceCandidateDto>("{}").RelatedPort, std::nullopt);

    // A quoted number is not converted, and members without an optional type refuse null.
    EXPECT_THAT(ReadError<PeerInfo>(R"({"port":"40000"})"), HasSubstr("port"));
    EXPECT_THAT(ReadError<PeerInfo>(R"({"lastSeen":null})"), HasSubstr("lastSeen"));
    EXPECT_THAT(ReadError<PeerInfo>(R"({"score":null})"), HasSubstr("score"));
    EXPECT_THAT(ReadError<PeerInfo>(R"({"candidates":{}})"), HasSubstr("candidates"));
}

TEST(PeerInfo, UntrustedIdsHashesAndSizesAreRefused) {
    EXPECT_THAT(ReadError<PeerInfo>(R"({"peerId":"../../etc"})"), HasSubstr("is not a peer id"));
    // A well-formed id with one digit added, so the whole text has to match and not just its
    // start.
    EXPECT_THAT(ReadError<PeerInfo>(R"({"peerId":"0f8fad5b-d9cb-469f-a165-70867728950e0"})"),
                HasSubstr("is not a peer id"));
    EXPECT_THAT(ReadError<PeerInfo>(R"({"chunks":["abc"]})"), HasSubstr("chunks[0]"));
    EXPECT_THAT(ReadError<PeerInfo>(R"({"ip":")" + std::string(65, '1') + R"("})"),
                HasSubstr("longer than 64"));
    std::string candidates;
    // Counts from 0 to 64 inclusive, which makes 65 candidates, one above the limit.
    for (int i = 0; i <= 64; ++i) {
        candidates += std::string(i ? "," : "") + "{}";
    }
    EXPECT_THAT(ReadError<PeerInfo>(R"({"candidates":[)" + candidates + "]}"),
                HasSubstr("member 'candidates' of PeerInfo has more than 64 items"));
    // 2u << 20 is 2097152 characters, enough to break the limit on the size of the document.
    EXPECT_THAT(ReadError<PeerInfo>(R"({"natType":")" + std::string(2u << 20, 'a') + R"("})"),
                HasSubstr("more than the limit"));
    // A blank id is no id, as in a default record.
    EXPECT_EQ(ReadRecord<PeerInfo>(R"({"peerId":""})").PeerId, "");
}

TEST(PeerInfo, ToEndPointParsesTheAddressText) {
    PeerInfo peer;
    peer.IP = "203.0.113.9";
    peer.Port = 40000;
    EXPECT_EQ(peer.ToEndPoint().ToString(), "203.0.113.9:40000");
    // The address is written back in lower case, and in brackets so that the port stays distinct.
    peer.IP = "2001:DB8::1";
    EXPECT_TRUE(peer.ToEndPoint().Address.IsV6);
    EXPECT_EQ(peer.ToEndPoint().ToString(), "[2001:db8::1]:40000");

    // A host name is not looked up, three parts are not filled up to four, and a port inside the
    // address is refused. The null value yields a message with nothing after the colon.
    for (const Json::String& ip : {Json::String("peer.example.com"), Json::String("1.2.3"), Json::String(),
                                   Json::String("1.2.3.4:5")}) {
        peer.IP = ip;
        try {
            peer.ToEndPoint();
            // Reached only when no exception came, so a wrongly accepted address fails the test.
            ADD_FAILURE() << "accepted " << ip.value_or("null");
        } catch (const ArgumentError& failure) {
            EXPECT_EQ(std::string(failure.what()), "Invalid IP address: " + ip.value_or(""));
        }
    }
    // A valid address again, so that only the port can be at fault; the values lie just outside 0
    // to 65535.
    peer.IP = "1.2.3.4";
    for (const std::int32_t port : {-1, 65536}) {
        peer.Port = port;
        try {
            peer.ToEndPoint();
            ADD_FAILURE() << port;
        } catch (const ArgumentError& failure) {
            EXPECT_EQ(failure.Parameter(), "port");
        }
    }
}

TEST(IpEndPoint, TextFormsOfBothFamilies) {
    struct Case {
        std::string text;
        std::optional<std::string> canonical;
    };
    // No canonical text means the input must be refused. IPv6 needs brackets and IPv4 must not
    // have them; zone names, signs and leading zeros are refused. The text with a zero byte is
    // given its length, 7 + 1 + 3 = 11, because it would otherwise end at that byte.
    const std::vector<Case> cases = {
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"[::1]:80", "[::1]:80"},
        {"[2001:DB8:0:0::5]:7", "[2001:db8::5]:7"},
        {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:+1", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"::1:80", std::nullopt},
        {"[1.2.3.4]:80", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
        {"host:80", std::nullopt},
        {std::string("1.2.3.4\0:80", 11), std::nullopt},
        {"01.2.3.4:80", std::nullopt},
    };
    for (const auto& [text, canonical] : cases) {
        const auto parsed = IpEndPoint::Parse(text);
        EXPECT_EQ(parsed ? std::optional(parsed->ToString()) : std::nullopt, canonical) << text;
    }
}

TEST(PeerInfo, SuccessRateIsRoundedToTwoDecimalsWithTiesToEven) {
    PeerInfo peer;
    // 7/8 is 0.875, a tie that goes to the even 0.88; 1/8 is 0.125, a tie that goes down to 0.12.
    // Rounding ties upward would give 0.13 there.
    peer.P2PSuccessRate = PeerSuccessRate(7, 8);
    EXPECT_THAT(P2PJsonContext::Serialize(peer), HasSubstr(R"("p2pSuccessRate":0.88,)"));
    EXPECT_EQ(PeerSuccessRate(1, 8), 0.12);
    // No attempts count as a rate of 0; dividing 0 by 0 would give NaN, which the writer refuses.
    EXPECT_EQ(PeerSuccessRate(0, 0), 0);
    EXPECT_EQ(PeerSuccessRate(2, 2), 1);
    peer.Score = 1e20;
    // Large numbers are written with a capital E and a plus sign; reading takes the lower-case
    // form too.
    EXPECT_THAT(P2PJsonContext::Serialize(peer), HasSubstr(R"("score":1E+20,)"));
    EXPECT_EQ(ReadRecord<PeerInfo>(R"({"score":1e+20})").Score, 1e20);
    // JSON has no form for NaN or the infinities, so writing throws instead of producing text that
    // no reader could parse.
    for (const double unwritable : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        peer.Score = unwritable;
        EXPECT_THROW(P2PJsonContext::Serialize(peer), InvalidDataError);
    }
}

}  // namespace
}  // namespace QuendaLauncher
