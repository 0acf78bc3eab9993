/*
 * Builds the environment that the HTTP tests share: a folder with two sites, certificates for
 * their names and one nginx that serves both. Tests take curl options from it that lead the origin
 * names to chosen local ports, either those of nginx or those of a test's own fault servers. The
 * recorder listens to an origin state and keeps its switches and log lines under one lock for
 * later checks.
 */
#include "OriginTestBed.h"

#include <random>

namespace QuendaLauncher::Testing {

OriginTestBed& OriginTestBed::Shared() {
    static OriginTestBed bed;
    return bed;
}

// The folder is declared before the certificates and nginx, so it exists when they are made and is
// removed after them. Reordering those members would break this.
OriginTestBed::OriginTestBed()
    : pki_(TestPki::Create(folder_ / "pki",
                           {PrimaryDomain, PrimaryHost, MirrorDomain, MirrorHost, "localhost"})) {
    std::mt19937 random(7);
    big_.resize(3 * 1024 * 1024);
    for (auto& c : big_) {
        c = static_cast<char>(random());
    }
    // Both sites hold the same big.bin, while version.txt and current.json contain the site's name
    // and so reveal which origin answered.
    for (const char* site : {"primary", "mirror"}) {
        const auto root = folder_ / site;
        WriteText(root / "_game" / "version.txt", std::string("v-") + site);
        WriteText(root / "_game" / "objects" / "big.bin", big_);
        std::string json = "{\"releases\":[";
        for (int i = 0; i < 200; ++i) {
            json += std::string(i ? "," : "") + "{\"version\":" + std::to_string(i) + ",\"origin\":\"" +
                    site + "\"}";
        }
        WriteText(root / "_game" / "releases" / "current.json", json + "]}");
    }
    // The order of the roots fixes the ports: index 0 is the primary and index 1 the mirror.
    nginx_ = std::make_unique<NginxServer>(
        folder_.Path(), pki_, std::vector<std::filesystem::path>{folder_ / "primary", folder_ / "mirror"});
}

CurlHandlerOptions OriginTestBed::Options(int primaryPort, int mirrorPort) const {
    CurlHandlerOptions options;
    options.ExtraCaFile = pki_.CaCertificate;
    // Each entry has curl's form host:port:connect-host:connect-port. Only the connection is
    // redirected; the URL keeps its name, so the certificate is still checked against the origin's
    // host.
    options.ConnectTo = {std::string(PrimaryHost) + ":443:127.0.0.1:" + std::to_string(primaryPort),
                         std::string(PrimaryDomain) + ":443:127.0.0.1:" + std::to_string(primaryPort),
                         std::string(MirrorHost) + ":443:127.0.0.1:" + std::to_string(mirrorPort),
                         std::string(MirrorDomain) + ":443:127.0.0.1:" + std::to_string(mirrorPort)};
    return options;
}

OriginState::Settings TestOriginSettings(const std::filesystem::path& folder,
                                         std::chrono::milliseconds silence) {
    OriginState::Settings settings;
    settings.StateFile = folder / "Tarnesk" / "origin-state.txt";
    settings.Domains = {PrimaryDomain, MirrorDomain};
    settings.Timeouts.Silence = silence;
    settings.Timeouts.Connect = std::chrono::seconds(10);
    return settings;
}

// Both callbacks capture this, so the recorder must be destroyed before the state it listens to.
OriginRecorder::OriginRecorder(OriginState& state) : state_(state) {
    connection_ = state.OriginSwitched.Connect([this](const OriginSwitch& change) {
        std::lock_guard lock(mutex_);
        switches_.push_back(change);
    });
    state.SetRequestLog([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

// Detaches both callbacks while the lists and the mutex still exist.
OriginRecorder::~OriginRecorder() {
    state_.OriginSwitched.Disconnect(connection_);
    state_.SetRequestLog({});
}

// Returns a copy, so a test can look through it without the lock while more switches arrive.
std::vector<OriginSwitch> OriginRecorder::Switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
}

std::vector<std::string> OriginRecorder::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string PrimaryUrl(const std::string& path) {
    return std::string("https://") + PrimaryHost + path;
}

std::string MirrorUrl(const std::string& path) {
    return std::string("https://") + MirrorHost + path;
}

}  // namespace QuendaLauncher::Testing
