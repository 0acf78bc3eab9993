// The shared reading and writing rules, shown on the release records.
#include "QuendaLauncher/Models/JsonContract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "tests/QuendaLauncher/Models/RecordTesting.h"

namespace QuendaLauncher {
namespace {

// A record with what the launcher's own records do not have: a nested record that cannot be null
// and a list of numbers.
struct NestedSample {
    // Held directly rather than in an optional, which takes a different reading path from the
    // nullable bundle of a pack entry.
    PckPayloadBundle bundle;
    std::vector<std::int32_t> numbers;

    friend bool operator==(const NestedSample&, const NestedSample&) = default;
};

// A record with a map of the document's own names and lenient members, as small state files
// have them.
struct LooseSample {
    // Read into a vector of name and value pairs, so the order of the document survives.
    Json::Map<std::int32_t> counts;
    // A value of the wrong JSON form leaves this empty instead of failing the whole read.
    Json::Lenient<std::string> note;
    Json::Lenient<PckPayloadBundle> bundle;

    friend bool operator==(const LooseSample&, const LooseSample&) = default;
};

}  // namespace

// The unnamed namespace is closed around the registrations, which therefore stand in
// QuendaLauncher itself; the sample types remain visible here.
TARNESK_JSON_RECORD(NestedSample);
TARNESK_JSON_CONTRACT(NestedSample, JsonField(NestedSample, bundle), JsonField(NestedSample, numbers))
TARNESK_JSON_RECORD(LooseSample);
// The order of the fields here is the order in which they are written: counts, note, bundle.
TARNESK_JSON_CONTRACT(LooseSample, JsonField(LooseSample, counts), JsonField(LooseSample, note),
                      JsonField(LooseSample, bundle))

namespace {

using testing::HasSubstr;

using Testing::kHash;

// For text that is expected to read as a record; the tests below use the result directly.
ChunkManifest ReadManifest(std::string_view text) {
    return Testing::ReadRecord<ChunkManifest>(text);
}

// Gives the message of the failed read, or an empty string when the text reads without error,
// which the nesting test relies on.
std::string ReadError(std::string_view text) {
    return Testing::ReadError<ChunkManifest>(text);
}

// Unset strings are written as null, while lists start out present and empty, so they appear as
// []. The default date is the minimum value, which has no zone and hence no Z. Reading the text
// back must give an equal record.
TEST(JsonContract, DefaultsAreWrittenCompactInDeclarationOrderWithNulls) {
    const std::string text = P2PJsonContext::Serialize(ChunkManifest{});
    EXPECT_EQ(
        text,
        R"({"isDelta":false,"baseVersion":0,"baseBuildId":null,"version":0,"buildId":null,)"
        R"("createdAt":"0001-01-01T00:00:00","chunkSize":1048576,"totalChunks":0,"totalFiles":0,)"
        R"("totalSize":0,"compressedSize":0,"chunks":[],"files":[],"pckContainers":[],"removedFiles":[],)"
        R"("removedPckContainers":[],"directories":[]})");
    EXPECT_EQ(ReadManifest(text), ChunkManifest{});
}

// The plain form runs from 0.0001 up to below 1e15; the next steps, 0.00001 and 1e15, switch to an
// exponent with its sign and at least two digits. Negative zero keeps its sign, and the last two
// rows are the smallest and largest positive doubles.
TEST(JsonContract, DoublesArePlainInTheMiddleRangeAndScientificOutsideIt) {
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1E-05"},
        {1.5e-7, "1.5E-07"},
        {123.456, "123.456"},
        {1e14, "100000000000000"},
        {1e15, "1E+15"},
        {1.25e15, "1.25E+15"},
        {1e20, "1E+20"},
        {5e-324, "5E-324"},
        {1.7976931348623157e308, "1.7976931348623157E+308"},
    };
    for (const auto& [value, text] : cases) {
        // A new writer for each value, since its text accumulates what is written.
        Json::Writer writer;
        writer.Double(value);
        EXPECT_EQ(writer.Text(), text) << value;
    }
}

// The comparison is on the text itself, so the sample must already be in the writer's own form:
// compact, members in declared order, nulls spelled out and non-ASCII characters escaped. It mixes
// null, empty and filled lists, because each must come back as what it was.
TEST(JsonContract, FullDocumentRoundTripsToTheSameText) {
    const std::string text =
        R"({"isDelta":true,"baseVersion":104,"baseBuildId":"b104","version":105,"buildId":"b105",)"
        R"("createdAt":"2026-03-02T10:20:30.125Z","chunkSize":65536,"totalChunks":1,"totalFiles":2,)"
        R"("totalSize":5000000000,"compressedSize":4000000000,"chunks":[{"hash":")" +
        kHash +
        R"(","size":10,"compressedSize":8,"index":0}],"files":[{"path":"bin\\client.exe","size":5000000000,)"
        R"("hash":")" +
        kHash + R"(","sourcePath":null,"chunkParts":[{"chunkHash":")" + kHash +
        R"(","offset":0,"size":10}],"patches":null},{"path":"data/\u0434\u0430.txt","size":1,"hash":"","sourcePath":"objects/x",)"
        R"("chunkParts":null,"patches":[{"fromHash":")" +
        kHash + R"(","fromSize":3,"path":"patches/p1","size":2,"hash":")" + kHash +
        R"("}]}],"pckContainers":[{"isFull":true,"path":"ridazar/configs.pck","archiveSize":7,"archiveHash":")" +
        kHash +
        R"(","algorithmId":-1,"archiveVersion":4294967295,"isAesEncrypted":false,"description":"",)"
        R"("files":[{"innerPath":"configs\\a.txt","size":1,"hash":")" +
        kHash +
        R"(","sourcePath":null,"sourceEncrypted":true,"chunkParts":[]}],"removedFiles":["x\\y"],)"
        R"("payloadBundle":{"path":"bundles/b.zip","size":9,"hash":")" +
        kHash +
        R"(","fileCount":1}}],"removedFiles":["old.txt",""],"removedPckContainers":null,"directories":["logs"]})";
    const ChunkManifest manifest = ReadManifest(text);
    EXPECT_EQ(manifest.totalSize, 5000000000);
    EXPECT_EQ(Json::Text(manifest.files->at(1).path), "data/\xD0\xB4\xD0\xB0.txt");
    // The largest unsigned 32-bit value; a signed field could not hold it.
    EXPECT_EQ(manifest.pckContainers->at(0).archiveVersion, 4294967295u);
    EXPECT_FALSE(manifest.removedPckContainers.has_value());
    EXPECT_EQ(P2PJsonContext::Serialize(manifest), text);
}

TEST(JsonContract, NamesMatchExactlyAndUnknownMembersAreSkipped) {
    // "IsDelta" differs in case and is therefore an unknown member. The real names inside "extra"
    // and "more" must not leak out to the record while those values are skipped: isDelta stays
    // false and files stays present.
    const ChunkManifest manifest = ReadManifest(
        R"({"IsDelta":true,"extra":{"deep":[1,{"a":[[]]},"x"],"isDelta":true},"more":[{"files":null}],)"
        R"("version":7,"buildId":"b","n":null,"t":true,"f":1.5})");
    EXPECT_FALSE(manifest.isDelta);
    EXPECT_EQ(manifest.version, 7);
    EXPECT_TRUE(manifest.files.has_value());
}

// Null and missing mean different things for a list: null empties the optional, while a missing
// member leaves the default, a list that is present with no items.
TEST(JsonContract, NullListIsNullAndMissingListKeepsItsDefault) {
    EXPECT_FALSE(ReadManifest(R"({"files":null})").files.has_value());
    const ChunkManifest missing = ReadManifest("{}");
    ASSERT_TRUE(missing.files.has_value());
    EXPECT_TRUE(missing.files->empty());
}

TEST(JsonContract, LaterOfTwoEqualNamesWinsAndAListIsReplacedWhole) {
    // The second "directories" replaces the first, giving c and not a, b, c.
    const ChunkManifest manifest =
        ReadManifest(R"({"version":1,"directories":["a","b"],"version":2,"directories":["c"]})");
    EXPECT_EQ(manifest.version, 2);
    EXPECT_EQ(manifest.directories, (std::vector<std::string>{"c"}));
}

TEST(JsonContract, NullItemsOfStringAndRecordListsKeepTheirPlaceAsDefaults) {
    // A null item is not dropped, since that would shift the items after it: "x", null, "y" reads
    // as three strings with an empty one in the middle. The vectors built with (1) below stand for
    // one default item.
    const ChunkManifest manifest = ReadManifest(
        R"({"files":[null,{"path":"a","size":1,"chunkParts":[null]}],"directories":["x",null,"y"],)"
        R"("pckContainers":[{"removedFiles":[null],"files":[null]}]})");
    ASSERT_EQ(manifest.files->size(), 2u);
    EXPECT_EQ(manifest.files->at(0), FileEntry{});
    EXPECT_EQ(Json::Text(manifest.files->at(1).path), "a");
    EXPECT_EQ(manifest.files->at(1).chunkParts, std::vector<ChunkPart>(1));
    EXPECT_EQ(manifest.directories, (std::vector<std::string>{"x", "", "y"}));
    EXPECT_EQ(manifest.pckContainers->at(0).removedFiles, std::vector<std::string>(1));
    EXPECT_EQ(manifest.pckContainers->at(0).files, std::vector<PckInnerFileEntry>(1));
    // A whole document that is a list reads the same way.
    EXPECT_EQ(P2PJsonContext::Deserialize<std::vector<ChunkPart>>("[null]"), std::vector<ChunkPart>(1));
    // Numbers cannot be null, in a list as anywhere else.
    EXPECT_THAT(Testing::ReadError<NestedSample>(R"({"numbers":[1,null]})"),
                HasSubstr("member 'numbers[1]' of NestedSample expects a 32-bit integer, found null"));
}

TEST(JsonContract, ARepeatedNestedRecordIsReplacedWhole) {
    // Were the second object merged into the first, path "a.zip" and size 9 would survive next to
    // fileCount 2. Comparing with a bundle that has only fileCount set rules that out.
    const ChunkManifest manifest = ReadManifest(
        R"({"pckContainers":[{"payloadBundle":{"path":"a.zip","size":9},"payloadBundle":{"fileCount":2}}]})");
    PckPayloadBundle later;
    later.fileCount = 2;
    EXPECT_EQ(manifest.pckContainers->at(0).payloadBundle, later);
    // The same for a nested record that cannot be null.
    const auto sample = Testing::ReadRecord<NestedSample>(
        R"({"bundle":{"path":"a.zip","size":9},"numbers":[1],"bundle":{"fileCount":2}})");
    EXPECT_EQ(sample.bundle, later);
    EXPECT_EQ(sample.numbers, std::vector<std::int32_t>{1});
}

TEST(JsonContract, MapsKeepTheDocumentsNamesInOrderAndLenientMembersPassOverOtherForms) {
    using Counts = std::vector<std::pair<std::string, std::int32_t>>;
    // The map sees b=2, a=1, b=3 and ends as b=3, a=1. The number and the string given to the two
    // lenient members have the wrong form, so both stay empty.
    const auto loose =
        Testing::ReadRecord<LooseSample>(R"({"counts":{"b":2,"a":1,"b":3},"note":5,"bundle":"x"})");
    // The later of two equal names wins in the earlier one's place.
    EXPECT_EQ(loose.counts.entries, (Counts{{"b", 3}, {"a", 1}}));
    EXPECT_FALSE(loose.note.value.has_value());
    EXPECT_FALSE(loose.bundle.value.has_value());
    // An empty lenient member is written as null, not left out, and the rejected value is not
    // kept.
    EXPECT_EQ(P2PJsonContext::Serialize(loose), R"({"counts":{"b":3,"a":1},"note":null,"bundle":null})");

    // With the right form, lenient members read like ordinary ones, and the order of members in
    // the document does not matter.
    const auto taken =
        Testing::ReadRecord<LooseSample>(R"({"note":"n","bundle":{"fileCount":2},"counts":{}})");
    EXPECT_EQ(taken.note.value, "n");
    ASSERT_TRUE(taken.bundle.value.has_value());
    EXPECT_EQ(taken.bundle.value->fileCount, 2);
    EXPECT_EQ(Testing::ReadRecord<LooseSample>(P2PJsonContext::Serialize(taken)), taken);
    // Wrong forms with content of their own must be skipped to their end, or the reader would lose
    // its place in the document.
    EXPECT_EQ(Testing::ReadRecord<LooseSample>(R"({"note":[1,{"a":2}],"bundle":[]})"), LooseSample{});

    // A map's values follow their type's rules, and only an object is a map.
    EXPECT_THAT(
        Testing::ReadError<LooseSample>(R"({"counts":{"a":1,"b":"2"}})"),
        HasSubstr("member 'counts.b' of LooseSample expects a 32-bit integer, found the string \"2\""));
    EXPECT_THAT(Testing::ReadError<LooseSample>(R"({"counts":[1]})"),
                HasSubstr("expects an object, each member a 32-bit integer, found an array"));
}

TEST(JsonContract, TheLiteralNullIsNoRecord) {
    // White space around the literal is allowed. The result is an empty optional, not a default
    // record and not an error.
    EXPECT_FALSE(P2PJsonContext::Deserialize<ChunkManifest>(" null ").has_value());
    EXPECT_EQ(P2PJsonContext::Serialize(std::optional<ChunkManifest>()), "null");
}

TEST(JsonContract, TextIsWrittenAsPlainAsciiAndReadBackUnchanged) {
    GameManifest manifest;
    // Covers a two-byte character, the ASCII characters the writer escapes, control characters, a
    // character beyond U+FFFF and, last, a byte that is not valid UTF-8.
    manifest.serverId = "\xD0\xB4 <a&b> 'q' +`\" \\ \x01\x7F \xF0\x9F\x98\x80 \xFF";
    const std::string text = P2PJsonContext::Serialize(manifest);
    // The four-byte character becomes the surrogate pair D83D DE00, and the invalid byte becomes
    // U+FFFD.
    EXPECT_THAT(text, HasSubstr(R"("serverId":"\u0434 \u003Ca\u0026b\u003E \u0027q\u0027 \u002B\u0060\" \\ )"
                                R"(\u0001\u007F \uD83D\uDE00 \uFFFD")"));
    // Holds for either signedness of char: a byte from 0x80 up is negative and fails the first
    // test, or is large and fails the second.
    for (const char c : text) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << text;
    }
    const auto back = P2PJsonContext::Deserialize<GameManifest>(text);
    ASSERT_TRUE(back.has_value());
    // The replaced byte is the one difference after the round trip: \xFF comes back as EF BF BD,
    // the UTF-8 form of U+FFFD.
    EXPECT_EQ(*back->serverId, "\xD0\xB4 <a&b> 'q' +`\" \\ \x01\x7F \xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(JsonContract, DatesKeepTheirForm) {
    // No zone, Z and a numeric offset are three distinct forms, and each is written back as it was
    // read. Seven digits is the finest fraction a tick can hold.
    for (const std::string date :
         {"2026-03-02T10:20:30Z", "2026-03-02T10:20:30.1234567Z", "2026-03-02T10:20:30.5",
          "2026-03-02T10:20:30+02:00", "2026-03-02T10:20:30.01-05:30", "0001-01-01T00:00:00",
          "9999-12-31T23:59:59.9999999Z"}) {
        const std::string text = R"({"createdAt":")" + date + R"("})";
        EXPECT_EQ(ReadManifest(text).createdAt.ToIso8601(), date);
    }
    // Missing parts are filled with zeros: a date alone becomes midnight without a zone, and
    // missing seconds become 00.
    EXPECT_EQ(ReadManifest(R"({"createdAt":"2026-03-02"})").createdAt.ToIso8601(), "2026-03-02T00:00:00");
    EXPECT_EQ(ReadManifest(R"({"createdAt":"2026-03-02T10:20Z"})").createdAt.ToIso8601(),
              "2026-03-02T10:20:00Z");
    // Digits after the seventh are cut, not rounded; rounding .123456789 would give .1234568.
    EXPECT_EQ(ReadManifest(R"({"createdAt":"2026-03-02T10:20:30.123456789Z"})").createdAt.ToIso8601(),
              "2026-03-02T10:20:30.1234567Z");
    // 12:00 at +02:00 is 10:00 UTC.
    const DateTime offset = ReadManifest(R"({"createdAt":"2026-03-02T12:00:00+02:00"})").createdAt;
    EXPECT_EQ(offset.UtcTicks(), ReadManifest(R"({"createdAt":"2026-03-02T10:00:00Z"})").createdAt.Ticks);
}

struct BadDocument {
    std::string text;
    std::string expected;  // part of the message
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; the text
// is cut to 80 bytes to keep the output short.
void PrintTo(const BadDocument& value, std::ostream* out) {
    *out << value.text.substr(0, 80);
}

class JsonContractRefuses : public testing::TestWithParam<BadDocument> {};

// The message opens with the record asked for, even when the fault lies in a nested one; the
// table's expected part then names the member and the record that holds it.
TEST_P(JsonContractRefuses, WithAnErrorNamingTheRecordAndMember) {
    const std::string message = ReadError(GetParam().text);
    EXPECT_THAT(message, HasSubstr("Cannot read ChunkManifest"));
    EXPECT_THAT(message, HasSubstr(GetParam().expected));
}

// Integers are judged by their spelling as well as their value: 1.0 and 1e2 are whole numbers but
// are refused, and 2147483648 is one above the 32-bit maximum. A path such as files[1].size counts
// items from zero and is paired with the innermost record, FileEntry. For broken JSON the message
// gives the last member reached, as in the document that ends after "size":1.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonContractRefuses,
    testing::Values(
        BadDocument{R"({"version":2147483648})",
                    "member 'version' of ChunkManifest expects a 32-bit integer, found 2147483648"},
        BadDocument{R"({"version":-2147483649})", "found -2147483649"},
        BadDocument{R"({"version":1.0})", "found 1.0"}, BadDocument{R"({"version":1e2})", "found 1e2"},
        BadDocument{R"({"version":"5"})", "found the string \"5\""},
        BadDocument{R"({"version":null})", "found null"},
        BadDocument{R"({"totalSize":9223372036854775808})", "expects a 64-bit integer"},
        BadDocument{R"({"isDelta":1})", "member 'isDelta' of ChunkManifest expects true or false"},
        BadDocument{R"({"createdAt":"2026-02-30T00:00:00Z"})", "expects an ISO 8601 date-time string"},
        BadDocument{R"({"createdAt":"2026-03-02 10:00:00"})", "expects an ISO 8601 date-time string"},
        BadDocument{R"({"createdAt":null})", "found null"},
        BadDocument{R"({"files":[{"path":"a","size":1},{"path":"b","size":"big"}]})",
                    "member 'files[1].size' of FileEntry expects a 64-bit integer"},
        BadDocument{R"({"files":{}})",
                    "expects null or a list, each item a FileEntry object, found an object"},
        BadDocument{R"({"directories":[1]})", "member 'directories[0]' of ChunkManifest expects a string"},
        BadDocument{R"({"pckContainers":[{"path":"a.pck","archiveVersion":-1}]})",
                    "member 'pckContainers[0].archiveVersion' of PckContainerEntry expects an unsigned"},
        BadDocument{R"([])", "the document expects null or a ChunkManifest object, found an array"},
        BadDocument{R"("text")", "the document expects"},
        BadDocument{R"({"version":1} {"version":2})", "invalid JSON"},
        BadDocument{R"({"version":1,})", "invalid JSON"},
        BadDocument{R"({"version":1 /* c */})", "invalid JSON"},
        BadDocument{R"({"files":[{"path":"a","size":1)",
                    "invalid JSON at member 'files[0].size' of FileEntry"},
        BadDocument{"", "invalid JSON"}, BadDocument{"{\"buildId\":\"a\xFF\"}", "invalid JSON"}));

TEST(JsonContract, NestingDeeperThan64IsRefusedWithoutCrashing) {
    // Builds a chain of empty arrays inside one object, so the depth is the number of arrays plus
    // one.
    auto nested = [](int arrays) {
        return R"({"extra":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // 63 arrays and the object make exactly 64 levels, which is still accepted; one more array is
    // refused.
    EXPECT_EQ(ReadError(nested(63)), "");
    EXPECT_THAT(ReadError(nested(64)), HasSubstr("nesting deeper than 64 levels"));
    // The arrays are never closed, yet the error is about depth: the limit has to act on the way
    // in, before a million levels could use up the stack.
    EXPECT_THAT(ReadError(R"({"extra":)" + std::string(1'000'000, '[')),
                HasSubstr("nesting deeper than 64 levels"));
}

TEST(JsonContract, ByteOrderMarkIsSkipped) {
    // The three bytes EF BB BF are the UTF-8 byte order mark; the brace ends the last hex escape,
    // as it is no hex digit.
    EXPECT_EQ(ReadManifest("\xEF\xBB\xBF{\"version\":3}").version, 3);
}

TEST(JsonContract, ListsOfRecordsAreWholeDocumentsToo) {
    // One hash is empty and the other null; the two must stay distinct through reading and
    // writing.
    const std::string text =
        R"([{"chunkHash":"","offset":1,"size":2},{"chunkHash":null,"offset":3,"size":4}])";
    const auto parts = P2PJsonContext::Deserialize<std::vector<ChunkPart>>(text);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_FALSE(parts->at(1).chunkHash.has_value());
    EXPECT_EQ(P2PJsonContext::Serialize(*parts), text);
    // For a list too, null gives an empty optional, while a document of the wrong form throws.
    EXPECT_FALSE(P2PJsonContext::Deserialize<std::vector<ChunkPart>>("null").has_value());
    EXPECT_THROW(P2PJsonContext::Deserialize<std::vector<ChunkPart>>("{}"), InvalidDataError);
}

TEST(JsonContract, ContractsAreFoundForRegisteredTypesOnly) {
    const Json::RecordContract* contract = P2PJsonContext::Contract<FileEntry>();
    ASSERT_NE(contract, nullptr);
    EXPECT_EQ(contract->name, "FileEntry");
    // The contract lists fields in declaration order, so index 3 is the fourth member written:
    // path, size, hash, sourcePath.
    EXPECT_EQ(contract->fields.size(), 6u);
    EXPECT_EQ(contract->fields[3].name, "sourcePath");
    // Asking for a type without a contract compiles and gives a null pointer, so generic code can
    // test for one at run time.
    EXPECT_EQ(P2PJsonContext::Contract<std::string>(), nullptr);
}

}  // namespace
}  // namespace QuendaLauncher
