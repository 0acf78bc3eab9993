// Outside documents through the record reader: either a clear refusal or a record that writes
// back to text which reads back as the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Models/ChunkManifest.h"
#include "QuendaLauncher/Models/FullArchiveIndex.h"
#include "QuendaLauncher/Models/GameManifest.h"
#include "QuendaLauncher/Models/InstallSnapshot.h"
#include "QuendaLauncher/Models/PckRepairTransactionJournal.h"
#include "QuendaLauncher/Models/RemoteLogBatch.h"
#include "QuendaLauncher/Models/ServerDiscoveryCache.h"
#include "QuendaLauncher/Models/VersionsInfo.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

// Each input is parsed as ten different record types in turn, whatever type it was meant for. The
// entry point hands the same text to RoundTrip once per type, which parses it, writes the record
// out, parses that output and compares the two records. A type that refuses the text simply ends
// its own turn, while a mismatch aborts the process so that the fuzzer keeps the input. The seeds
// give the fuzzer well-formed documents to mutate, and no state is handed from one type to the
// next.
const std::string kHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// T needs equality as well as reading and writing by P2PJsonContext, since the check compares
// whole records.
template <class T>
void RoundTrip(std::string_view text) {
    using QuendaLauncher::P2PJsonContext;
    std::optional<T> record;
    try {
        // InvalidDataError is the one accepted way to refuse. Another exception type leaves the
        // function uncaught and ends the run as a failure.
        record = P2PJsonContext::Deserialize<T>(text);
    } catch (const QuendaLauncher::InvalidDataError&) {
        return;
    }
    // An empty result is a valid outcome too, and it has to leave here because the next step
    // dereferences the record.
    if (!record) {
        return;
    }
    const std::string written = P2PJsonContext::Serialize(*record);
    // This second read sits outside the try on purpose of the check: if the reader refuses what
    // the writer produced, the exception escapes and counts as a failure. An empty second result
    // also differs from the filled record. Serializing the same record again must give identical
    // text, so output that varies between calls is caught too.
    if (P2PJsonContext::Deserialize<T>(written) != record || P2PJsonContext::Serialize(*record) != written) {
        std::abort();
    }
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    // kHash is spliced between raw string pieces, and using it for both the chunk and the file's
    // chunkHash makes that part refer to a listed chunk. Some values sit at edges: 5000000000 does
    // not fit 32 bits, 4294967295 is the largest unsigned 32-bit value, and 1e2 is the whole
    // number 100 written with an exponent.
    return {
        "null",
        R"({"isDelta":true,"baseVersion":1,"baseBuildId":"a","version":2,"buildId":"b",)"
        R"("createdAt":"2026-03-02T10:20:30.5+02:00","chunks":[{"hash":")" +
            kHash +
            R"(","size":1,"compressedSize":1,"index":0}],"files":[{"path":"a\\b.txt","size":5000000000,)"
            R"("hash":")" +
            kHash + R"(","sourcePath":"/obj/x","chunkParts":[{"chunkHash":")" + kHash +
            R"(","offset":0,"size":1}],"patches":[{"fromHash":"","fromSize":0,"path":"p","size":0,"hash":""}]}],)"
            R"("pckContainers":[{"isFull":true,"path":"e/c.pck","archiveVersion":4294967295,"files":[)"
            R"({"innerPath":"x\\y","size":1}],"removedFiles":["z"],"payloadBundle":{"path":"b.zip"}}],)"
            R"("removedFiles":["", " "],"directories":null,"unknown":{"a":[1,2.5,{"b":null}]}})",
        R"({"serverId":"tarnesk","version":105,"buildId":"2026-03-02-105","installedAt":"2026-03-02T10:20:30Z",)"
        R"("totalFiles":1,"totalSize":1,"gameExecutable":"ZorazedIviduz.exe"})",
        R"({"baseVersion":1,"installId":"i","createdAt":"2026-03-02","archives":[{"path":"a.zip","files":[{"path":"q"}]}]})",
        R"({"version":1,"buildId":"B","archives":[{"path":"a.pck","pckPath":"f/a.pck","pkxPath":null}]})",
        "\xEF\xBB\xBF{\"version\":1e2}",
        R"({"latest":2,"minimum":1,"versions":[{"version":2,"buildId":"b2","released":"2026-03-02"}]})",
        R"({"latest":"2.1","versions":[{"version":"2.1","buildId":null}]})",
        R"({"transactionId":"00","livePckPath":"/g/c.pck","state":"Staged-Ready","hadLivePck":true})",
        R"({"pckName":"c.pck","startedAt":"2026-03-02T10:20:30Z","updatedAt":null,"files":[{"downloaded":true}]})",
        R"({"profileId":"p","servers":["https://a/"],"expiresAt":"2026-03-02T10:20:30.5-05:30"})",
        R"({"version":"1","logs":[{"level":"Info","message":"m","timestamp":1}]})",
        R"({"latest":2,"minimum":1,"versions":[{"version":2,"buildId":"b2","released":"2026-03-02"}]})",
        R"({"latest":"2.1","versions":[{"version":"2.1","buildId":null}]})",
        R"({"transactionId":"00","livePckPath":"/g/c.pck","state":"Staged-Ready","hadLivePck":true})",
        R"({"pckName":"c.pck","startedAt":"2026-03-02T10:20:30Z","updatedAt":null,"files":[{"downloaded":true}]})",
        R"({"profileId":"p","servers":["https://a/"],"expiresAt":"2026-03-02T10:20:30.5-05:30"})",
        R"({"version":"1","logs":[{"level":"Info","message":"m","timestamp":1}]})",
        "{\"version\":1,\"buildId\":\"\\u0434\\uD83D\\uDE00\"}",
        R"({"files":[null,{"chunkParts":[null]}],"directories":[null],"pckContainers":[{"payloadBundle":{"size":1},"payloadBundle":{}}]})",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view borrows the fuzzer's buffer, which has no terminating zero and may hold zero bytes,
    // so the length must travel with it.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RoundTrip<QuendaLauncher::ChunkManifest>(text);
    RoundTrip<QuendaLauncher::GameManifest>(text);
    RoundTrip<QuendaLauncher::InstallSnapshot>(text);
    RoundTrip<QuendaLauncher::FullArchiveIndex>(text);
    RoundTrip<QuendaLauncher::VersionsInfo>(text);
    RoundTrip<QuendaLauncher::LauncherVersionsInfo>(text);
    RoundTrip<QuendaLauncher::PckRepairTransactionJournal>(text);
    RoundTrip<QuendaLauncher::RepairIndex>(text);
    RoundTrip<QuendaLauncher::ServerDiscoveryCache>(text);
    RoundTrip<QuendaLauncher::RemoteLogBatch>(text);
    return 0;
}
