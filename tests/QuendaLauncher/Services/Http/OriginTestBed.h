#pragma once
// Shared set-up of the HTTP tests: certificates, a real nginx with a primary and a mirror
// origin over HTTPS, fault servers, and a libcurl handler that reaches the test origins'
// names on loopback and trusts the test CA.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"
#include "QuendaLauncher/Services/Http/Origin/TarneskOrigin.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "fixtures/ChildProcess.h"
#include "fixtures/FaultServer.h"
#include "fixtures/LogRecorder.h"
#include "fixtures/NginxServer.h"
#include "fixtures/TempDirectory.h"
#include "fixtures/TestPki.h"

namespace QuendaLauncher::Testing {

inline constexpr const char* PrimaryDomain = "tarnesk.test";
inline constexpr const char* MirrorDomain = "tarnesk-mirror.test";
inline constexpr const char* PrimaryHost = "download.tarnesk.test";
inline constexpr const char* MirrorHost = "download.tarnesk-mirror.test";

// Files every origin serves: "/_game/version.txt" and a 3 MiB "/_game/objects/big.bin".
struct OriginContent {
    std::string Version = "v-primary";
    std::string Big;
};

class OriginTestBed {
public:
    // Made once per test program: the certificates and nginx with two sites.
    static OriginTestBed& Shared();

    const TestPki& Pki() const { return pki_; }
    NginxServer& Nginx() { return *nginx_; }
    int PrimaryPort() const { return nginx_->Port(0); }
    int MirrorPort() const { return nginx_->Port(1); }
    const std::string& BigObject() const { return big_; }
    const std::filesystem::path& Folder() const { return folder_.Path(); }

    // Handler options that trust the test CA and send the origin hosts to the given ports.
    CurlHandlerOptions Options(int primaryPort, int mirrorPort) const;
    CurlHandlerOptions Options() const { return Options(PrimaryPort(), MirrorPort()); }

private:
    OriginTestBed();

    TempDirectory folder_;
    TestPki pki_;
    std::string big_;
    std::unique_ptr<NginxServer> nginx_;
};

// Origin state settings for tests: test domains, a state file in folder, short time-outs.
OriginState::Settings TestOriginSettings(const std::filesystem::path& folder,
                                         std::chrono::milliseconds silence = std::chrono::milliseconds(1500));

// Collects what the origin state reports: switches and request-log lines.
class OriginRecorder {
public:
    explicit OriginRecorder(OriginState& state);
    ~OriginRecorder();

    std::vector<OriginSwitch> Switches() const;
    std::vector<std::string> Lines() const;

private:
    OriginState& state_;
    Signal<const OriginSwitch&>::Connection connection_;
    mutable std::mutex mutex_;
    std::vector<OriginSwitch> switches_;
    std::vector<std::string> lines_;
};

// "https://download.tarnesk.test" + path.
std::string PrimaryUrl(const std::string& path);
std::string MirrorUrl(const std::string& path);

}  // namespace QuendaLauncher::Testing
