// A release with encrypted content served by nginx over HTTPS and installed through the
// launcher's own services: an archive whose payloads are stored encrypted and an AES archive, with
// the keys the deployment stored in the data folder. It installs, verifies, and its damaged inner
// files are repaired; without the keys the install fails naming the archive whose key is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quenda.Data.Pck/PckArchiveReader.h"
#include "Quenda.Data.Pck/PckArchiveService.h"
#include "QuendaLauncher/LauncherServices.h"
#include "QuendaLauncher/Platform/KnownFolders.h"
#include "QuendaLauncher/Services/Failures/LauncherFailures.h"
#include "QuendaLauncher/Services/Pck/PckContentKeyStore.h"
#include "QuendaLauncher/Services/Update/GameUpdateService.h"
#include "fixtures/FileTrees.h"
#include "fixtures/InstantClock.h"
#include "fixtures/NginxServer.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/PckServiceFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/TempDirectory.h"
#include "tests/QuendaLauncher/Services/Http/OriginTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
namespace Pck = Quenda::Data::Pck;

constexpr const char* Models = "data/models.pck";  // plain archive, payloads stored encrypted
constexpr const char* Sealed = "data/sealed.pck";  // AES archive

// The two keys differ in length as well as in content, so using one archive's key for the other
// cannot go unnoticed.
const Pck::Bytes ModelsKey = PckFixtures::Noise(32, 901);
const Pck::Bytes SealedKey = PckFixtures::Noise(24, 902);

// Writes the high half of each byte first, in lower case, so 0x5A becomes "5a". Zero bytes keep
// both digits, and the text is always twice as long as the key.
std::string Hex(const Pck::Bytes& bytes) {
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 0x0f];
    }
    return text;
}

// Only the file name decides, so the published archive and its installed copy get the same key
// although they lie in different folders. Any other name gets no key.
std::optional<Pck::Bytes> KeyOf(const fs::path& archive) {
    const std::string name = archive.filename().string();
    if (name == "models.pck") {
        return ModelsKey;
    }
    if (name == "sealed.pck") {
        return SealedKey;
    }
    return std::nullopt;
}

// Flips a byte of an inner file's stored bytes in the installed archive.
void DamageEntry(const fs::path& pck, const std::string& innerPath) {
    // The archive is opened only to learn where the entry's stored bytes begin. The key is passed
    // for the AES archive; inner paths are compared exactly, with backslashes.
    const Pck::PckArchiveInfo info = Pck::PckArchiveReader::Open(pck, KeyOf);
    for (const Pck::PckFileEntry& entry : info.Entries) {
        if (entry.Path == innerPath) {
            std::string bytes = ReadText(pck);
            // XOR with a value other than zero always changes the byte: 0x00 becomes 0x5A. The
            // file keeps its length, so only a check of the content can find the damage. Damaging
            // the same entry twice would restore it, and the entry must have at least four stored
            // bytes.
            bytes[entry.Offset + 3] = static_cast<char>(bytes[entry.Offset + 3] ^ 0x5A);
            WriteText(pck, bytes);
            return;
        }
    }
    // FAIL marks the test as failed but leaves only this helper, so the calling test goes on.
    FAIL() << "no " << innerPath << " in " << pck;
}

// The release, published once for every test, with a regular file, the two archives and no
// ready-made archives, so that an install builds every archive from its payloads.
class EncryptedRelease {
public:
    static EncryptedRelease& Shared() {
        // Built at the first call, which the tests make only after SetUp has found nginx; a
        // skipped run therefore publishes nothing.
        static EncryptedRelease release;
        return release;
    }

    fs::path Content() const { return folder_ / "content"; }
    const ChunkManifest& Manifest() const { return manifest_; }
    // The port is asked of the running server, so the address is valid only once the constructor
    // has finished.
    std::string GameTree() const { return "https://localhost:" + std::to_string(nginx_->Port(0)) + "/_game"; }

private:
    EncryptedRelease() {
        fs::create_directories(Content() / "bin");
        fs::create_directories(Content() / "data");
        PckFixtures::WriteFile(Content() / "bin/client.dat", PckFixtures::Noise(1'500, 50));
        PckFixtures::FixtureArchive models;
        models.Entries = {{"models\\hero.mdl", PckFixtures::Noise(9'000, 1)},
                          {"tex\\a.dds", PckFixtures::Noise(4'000, 2)}};
        PckFixtures::WriteArchive(Content() / Models, models);
        PckFixtures::FixtureArchive sealed;
        sealed.Flags = 0x40000000;
        sealed.AesKey = SealedKey;
        std::string text;
        // The 200 lines make 4,490 bytes: 10 of 21 characters, 90 of 22 and 100 of 23. The damage
        // done later lies well inside this entry.
        for (int i = 0; i < 200; ++i) {
            text += "window layout line " + std::to_string(i) + "\n";
        }
        sealed.Entries = {{"ui\\main.xml", PckFixtures::ToBytes(text)},
                          {"ui\\glow.dds", PckFixtures::Noise(3'000, 3)},
                          {"ui\\plain.txt", PckFixtures::ToBytes("stored unencrypted")}};
        // Only the first two entries are encrypted inside the archive; plain.txt is not, so the
        // archive mixes both kinds.
        sealed.Entries[0].Encrypt = true;
        sealed.Entries[1].Encrypt = true;
        PckFixtures::WriteArchive(Content() / Sealed, sealed);

        ReleasePublisher publisher(folder_ / "site/_game");
        ReleaseOptions options;
        options.FullArchives = false;
        // A key is listed for models.pck although the archive itself is plain: it makes the
        // publisher store that archive's payloads encrypted. Encryption at the source and
        // encryption in the installed archive are thus separate matters.
        options.ContentKeys = {{"models.pck", ModelsKey}, {"sealed.pck", SealedKey}};
        manifest_ = publisher.Publish(Content(), options).Manifest;
        // The server starts after publishing, so the whole release is in place before the first
        // request.
        nginx_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                               std::vector<fs::path>{folder_ / "site"});
    }

    // The folder is declared before the server and so outlives it when both are destroyed.
    TempDirectory folder_;
    ChunkManifest manifest_;
    std::unique_ptr<NginxServer> nginx_;
};

// One player's machine: its own known folders (and so its own data protection key), data folder
// and client folder, and the launcher's services over the served release.
class EncryptedReleaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        LauncherServices::Options options;
        // The server's certificate comes from the test's own authority, which the launcher has to
        // be told about before it can connect over HTTPS.
        options.Http.ExtraCaFile = OriginTestBed::Shared().Pki().CaCertificate;
        options.DataRoot = home_ / "data";
        // The known folders have already been redirected by root_ at this point, so the services
        // are created against this test's own home.
        services_ = std::make_unique<LauncherServices>(clock_, std::move(options));
        ServerProfile profile;
        profile.Id = "encrypted";
        profile.Name = "Encrypted";
        profile.ProfilePath = (home_ / "profile").string();
        profile.IsDev = true;
        services_->Configuration().SetActiveProfile(profile);
    }

    // The key list as a deployment writes it, stored as the launcher's import does.
    void ProvisionKeys() {
        // After the header line, each key line is an archive's file name, a space and the key in
        // hex. The text goes through the store and into the file the services themselves read
        // from, so the test also covers reading it back.
        PckContentKeyStore::Store(services_->ContentKeys()->File(),
                                  "tarnesk-content-keys 1\n# release keys\nmodels.pck " + Hex(ModelsKey) +
                                      "\nsealed.pck " + Hex(SealedKey) + "\n");
    }

    // The engine comes ready for use, with its source and client folder set. Whether keys were
    // stored beforehand is up to the test, and that is the only difference in preparation between
    // the two.
    std::shared_ptr<GameUpdateService> Engine() {
        const auto engine = services_->GameUpdates();
        engine->InitializeUpdateSources({EncryptedRelease::Shared().GameTree()});
        engine->SetGameDirectory(Client());
        return engine;
    }

    fs::path Client() const { return home_ / "client"; }

    // The order matters: root_ is initialised from home_, and services_ comes last so that it is
    // destroyed while the clock, the redirected folders and the home still exist.
    TempDirectory home_;
    Platform::ScopedKnownFolderRoot root_{home_ / "home"};
    InstantClock clock_;
    std::unique_ptr<LauncherServices> services_;
};

TEST_F(EncryptedReleaseTest, InstallsVerifiesAndRepairsEncryptedArchivesWithTheStoredKeys) {
    ProvisionKeys();
    const auto engine = Engine();
    const ChunkManifest& release = EncryptedRelease::Shared().Manifest();
    const fs::path content = EncryptedRelease::Shared().Content();
    for (const PckContainerEntry& container : Json::Items(release.pckContainers)) {
        EXPECT_EQ(container.IsAesEncrypted(), container.Path() == Sealed) << container.Path();
        for (const PckInnerFileEntry& inner : container.Files()) {
            // This includes ui\plain.txt, which is not encrypted inside its archive: its payload
            // on the server is encrypted all the same.
            EXPECT_TRUE(inner.sourceEncrypted) << inner.InnerPath();
        }
    }

    ASSERT_TRUE(engine->SyncToManifest(release, {.RemoveObsoleteEntries = true}, nullptr, {}))
        << engine->LastError().value_or("");
    // A clean result before the damage shows that every mismatch found later comes from
    // DamageEntry.
    EXPECT_TRUE(engine->VerifyAgainstManifest(release, nullptr, {}).empty());
    EXPECT_EQ(ReadText(Client() / "bin/client.dat"), ReadText(content / "bin/client.dat"));
    // The same reader, with both keys, is used for the installed and the published archives, so
    // the comparisons are of decrypted content and not of how the archives are laid out.
    const Pck::PckArchiveService withKeys(KeyOf);
    for (const char* archive : {Models, Sealed}) {
        EXPECT_EQ(ArchiveContents(Client() / archive, withKeys), ArchiveContents(content / archive, withKeys))
            << archive;
    }
    // The AES archive was written encrypted: without its key its entries do not read back.
    EXPECT_TRUE(Pck::PckArchiveReader::Open(Client() / Sealed).IsAesEncrypted);
    // The names can be read without the key, or at() would throw; it is the content that differs.
    EXPECT_NE(ArchiveContents(Client() / Sealed).at("ui\\glow.dds"),
              ArchiveContents(content / Sealed, withKeys).at("ui\\glow.dds"));

    DamageEntry(Client() / Models, "tex\\a.dds");
    DamageEntry(Client() / Sealed, "ui\\main.xml");
    DamageEntry(Client() / Sealed, "ui\\glow.dds");
    // Hashes remembered from the first verification would describe the archives before the damage,
    // so they are dropped to force a new reading.
    engine->InvalidateHashCache();
    std::vector<std::string> damaged;
    for (const FileHashInfo& mismatch : engine->VerifyAgainstManifest(release, nullptr, {})) {
        // Container and inner path are joined into one text such as "data/models.pck|tex/a.dds". A
        // regular file has no container and would begin with "|".
        damaged.push_back(mismatch.ContainerPath.value_or("") + "|" + mismatch.Path);
    }
    // Sorting keeps the test from depending on the order in which mismatches are reported.
    std::sort(damaged.begin(), damaged.end());
    // Exactly the damaged entries are named, not their whole archives, and their inner paths come
    // back with "/" although DamageEntry was given backslashes.
    EXPECT_EQ(damaged, (std::vector<std::string>{"data/models.pck|tex/a.dds", "data/sealed.pck|ui/glow.dds",
                                                 "data/sealed.pck|ui/main.xml"}));

    engine->Repair({.Target = &release}, nullptr, {});

    EXPECT_TRUE(engine->VerifyAgainstManifest(release, nullptr, {}).empty());
    for (const char* archive : {Models, Sealed}) {
        EXPECT_EQ(ArchiveContents(Client() / archive, withKeys), ArchiveContents(content / archive, withKeys))
            << archive;
    }
    // The repair must write the AES archive encrypted again. The content comparison above is about
    // decrypted content, so this needs its own check.
    EXPECT_TRUE(Pck::PckArchiveReader::Open(Client() / Sealed).IsAesEncrypted);
}

TEST_F(EncryptedReleaseTest, WithoutItsKeyTheInstallFailsNamingTheArchive) {
    // ProvisionKeys is left out on purpose here, so the services have no key for either archive.
    const auto engine = Engine();
    const ChunkManifest& release = EncryptedRelease::Shared().Manifest();

    EXPECT_FALSE(engine->SyncToManifest(release, {.RemoveObsoleteEntries = true}, nullptr, {}));

    const auto failure = engine->LastFailure();
    ASSERT_TRUE(failure);
    // Both archives lack their key, but the failure names only models.pck, the one at which the
    // install stopped.
    EXPECT_EQ(failure->Detail, std::optional<std::string>("Failed to install PCK container data/models.pck"));
    ASSERT_TRUE(failure->Exception);
    std::string chain;
    try {
        // An exception_ptr gives no access to its object, so it is thrown again to reach the
        // causes nested in it. The chain is turned into text inside the handler, while the
        // exception is certain to exist.
        std::rethrow_exception(failure->Exception);
    } catch (const std::exception& error) {
        for (const std::string& line : LauncherFailures::DescribeChain(&error)) {
            chain += line + "\n";
        }
    }
    // The text is matched only up to the slash after the archive, so the test does not fix which
    // of its inner files is decrypted first.
    EXPECT_NE(chain.find("No content key for models.pck to decrypt source file: data/models.pck/"),
              std::string::npos)
        << chain;
}

}  // namespace
}  // namespace QuendaLauncher::Testing
