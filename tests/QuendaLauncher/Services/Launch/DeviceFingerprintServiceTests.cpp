/*
 * Tests how a device id is read from a JSON cache file and how often that file is read. Each test
 * places the file at the path the service is given, then asks for the id, with or without a
 * registration before it. Reads are counted through a hook in the file layer, so that a remembered
 * id can be told from one read again.
 */
#include "QuendaLauncher/Services/Launch/DeviceFingerprintService.h"

#include <gtest/gtest.h>

#include "QuendaLauncher/Platform/FileSystem.h"
#include "fixtures/TempDirectory.h"

namespace QuendaLauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::TempDirectory;
using Testing::WriteText;

// Counts the reads of one file while it lives.
class ReadCounter {
public:
    // The hook uses file_ and reads_, so fault_ is declared last: it is set up after them and
    // removed before them. Returning 0 lets the operation go on, so counting does not disturb the
    // read.
    explicit ReadCounter(fs::path file)
        : file_(std::move(file)), fault_([this](Platform::FileOperation operation, const fs::path& path) {
              reads_ += operation == Platform::FileOperation::Read && path == file_;
              return 0;
          }) {}
    int Reads() const { return reads_; }

private:
    fs::path file_;
    int reads_ = 0;
    Platform::ScopedFileFault fault_;
};

TEST(DeviceFingerprintService, TakesTheIdFromTheCacheFile) {
    struct Case {
        const char* Name;
        std::optional<std::string> Content;
        std::optional<std::string> Id;
    };
    // An empty id in the file comes back as an empty string, while null, a wrong type or broken
    // JSON give no id at all. In the last case the id alone fills MaxCacheBytes, so the JSON
    // around it takes the file over the limit.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"an id", R"({"deviceId":"dev-1234","registeredAt":"2026-01-01","signalVersion":3,"more":{}})",
         "dev-1234"},
        {"UTF-8 mark", "\xEF\xBB\xBF{\"deviceId\":\"dev-bom\"}", "dev-bom"},
        {"UTF-16 mark", std::string("\xFF\xFE{\0}\0", 6), std::nullopt},
        {"null id", R"({"deviceId":null})", std::nullopt},
        {"empty id", R"({"deviceId":""})", ""},
        {"not JSON", "{\"deviceId\":", std::nullopt},
        {"wrong type", R"({"deviceId":7})", std::nullopt},
        {"the literal null", "null", std::nullopt},
        {"too large", "{\"deviceId\":\"" + std::string(DeviceFingerprintService::MaxCacheBytes, 'x') + "\"}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        TempDirectory temp;
        const fs::path file = DeviceFingerprintService::CachePath(temp.Path());
        if (c.Content) {
            WriteText(file, *c.Content);
        }
        DeviceFingerprintService service(file);
        EXPECT_EQ(service.GetDeviceIdForLaunch(), c.Id) << c.Name;
    }
}

TEST(DeviceFingerprintService, RegistersOnceAndRereadsOnlyForABlankId) {
    TempDirectory temp;
    const fs::path file = DeviceFingerprintService::CachePath(temp.Path());
    WriteText(file, R"({"deviceId":"dev-1"})");
    DeviceFingerprintService service(file);
    {
        ReadCounter counter(file);
        // Two starts cost one read. The id is then remembered, so the "dev-2" written afterwards
        // is not seen.
        service.StartRegistration();
        service.StartRegistration();
        service.WaitForRegistration(5s);
        EXPECT_EQ(counter.Reads(), 1);
        WriteText(file, R"({"deviceId":"dev-2"})");
        EXPECT_EQ(service.GetDeviceIdForLaunch(), "dev-1");
        EXPECT_EQ(counter.Reads(), 1);
    }

    // An id of two blanks does not count as one, so the request for the launch goes back to the
    // file, once, and finds the newer id.
    WriteText(file, R"({"deviceId":"  "})");
    DeviceFingerprintService blank(file);
    blank.StartRegistration();
    WriteText(file, R"({"deviceId":"dev-later"})");
    ReadCounter counter(file);
    EXPECT_EQ(blank.GetDeviceIdForLaunch(), "dev-later");
    EXPECT_EQ(counter.Reads(), 1);
}

TEST(DeviceFingerprintService, AWaitWithoutARegistrationReturnsAtOnce) {
    TempDirectory temp;
    DeviceFingerprintService service(DeviceFingerprintService::CachePath(temp.Path()));
    // With nothing started there is nothing to wait for; a wait that used its full limit would
    // hold the test for ten minutes.
    service.WaitForRegistration(10min);
    EXPECT_EQ(service.GetDeviceIdForLaunch(), std::nullopt);
}

}  // namespace
}  // namespace QuendaLauncher
