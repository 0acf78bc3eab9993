// Analytics queue files and service acknowledgements: either a clear refusal, or records that
// write back to text which reads back as the same records.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "QuendaLauncher/Models/LauncherAnalyticsEvent.h"
#include "tests/fuzz/FuzzFailures.h"
#include "tests/fuzz/FuzzSeeds.h"

namespace {

using QuendaLauncher::AnalyticsJsonContext;

// There are two layers to unwrap: the outer is empty when the text was refused, the inner when
// reading succeeded but gave no list.
void QueueRoundTrip(std::string_view text) {
    const auto read = FuzzFailures::ReadOrRefuse([&] { return AnalyticsJsonContext::ReadEvents(text); });
    if (!read || !*read) {
        return;
    }
    const std::string written = AnalyticsJsonContext::WriteEvents(**read);
    // Records are compared, not text, because the input may be spaced or ordered differently from
    // what is written. This second read stands outside ReadOrRefuse, so refusing the launcher's
    // own output ends the run as a failure.
    if (AnalyticsJsonContext::ReadEvents(written) != *read) {
        std::abort();
    }
}

void AckRead(std::string_view bytes) {
    const auto ack = FuzzFailures::ReadOrRefuse([&] { return AnalyticsJsonContext::ReadAck(bytes); });
    // A negative count is let through when the input mentions "rejected", since it may state such
    // a number itself. For {"accepted":20} it must not be negative.
    if (ack && *ack && (*ack)->Rejected < 0 && bytes.find("rejected") == std::string_view::npos) {
        std::abort();  // a missing count reads as 0, never as anything else
    }
}

}  // namespace

std::vector<std::string> TarneskFuzzSeeds() {
    return {
        "null",
        "[]",
        R"([{"event_id":"0a1b2c3d-0000-4000-8000-00000000000a","schema_version":1,"source":"launcher",)"
        R"("event":"game_install_ready","installation_id":"1a1b2c3d-0000-4000-8000-00000000000b",)"
        R"("launcher_session_id":"2a1b2c3d-0000-4000-8000-00000000000c","launch_id":null,"version":"1.4.2",)"
        R"("download_id":"0123456789abcdef0123456789abcdef","occurred_at":1767225600,"operation":"install",)"
        R"("outcome":"success","failure_reason":null,"origin":"primary",)"
        R"("properties":{"to":"mirror","reason":"timeout","waited_ms":2500,"process":"launcher"}},null])",
        R"({"accepted":19,"duplicates":1,"rejected":0})",
        R"({"accepted":20})",
        "{}",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The view carries its size because fuzz input has no terminating zero. Both readers get the
    // same bytes, so the seeds need no selector in front.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    QueueRoundTrip(text);
    AckRead(text);
    return 0;
}
