// The test release publisher: releases published into one site and served by the real nginx over
// HTTPS hold every object, payload and document the manifests name, byte for byte.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>
#include <zstd.h>

#include <map>
#include <memory>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/VersionsInfo.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "fixtures/PckFixtures.h"
#include "fixtures/ReleasePublisher.h"
#include "fixtures/SourcePayloadEncoder.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The key is 32 bytes long, the length AES-256 takes. The first release of the two-release test is
// published with it, and Decrypt gets it back through ExpectServedContent.
const Bytes Key = PckFixtures::ToBytes("0123456789abcdef0123456789abcdef");

// Gives the SHA-256 of the bytes as text, in the form the manifests' hash fields are compared
// with.
std::string Hex(const Bytes& bytes) {
    return Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Written from the stored forms' description, independently of the publisher's encoder.
Bytes Decrypt(const Bytes& envelope, const Bytes& key) {
    // The envelope is a 12-byte nonce, a 16-byte tag from offset 12, then the ciphertext from
    // EnvelopeHeaderLength. Without this check the unsigned subtraction below would wrap round to
    // a huge size for a short envelope.
    if (envelope.size() < EnvelopeHeaderLength) {
        throw std::runtime_error("envelope too short");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // GCM output is as long as its input. The 16 spare bytes keep the buffer non-empty even when
    // the ciphertext is empty, and the resize at the end cuts them off.
    Bytes plain(envelope.size() - EnvelopeHeaderLength + 16);
    int length = 0, last = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and then the key and
    // nonce are set. The tag has to be in place before the final call, which is the step that
    // checks it. The chain stops at the first call that fails.
    const bool ok =
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), envelope.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), plain.data(), &length, envelope.data() + EnvelopeHeaderLength,
                          static_cast<int>(envelope.size() - EnvelopeHeaderLength)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<std::uint8_t*>(envelope.data() + 12)) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plain.data() + length, &last) == 1;
    // A wrong key or a changed byte shows up here, because the final call fails when the tag does
    // not match. A failure of any earlier step ends in the same exception.
    if (!ok) {
        throw std::runtime_error("tag does not match");
    }
    plain.resize(static_cast<std::size_t>(length + last));
    return plain;
}

// Decodes a patch the way the engine's applier does: the older content as a dictionary of
// automatic type, window log up to 31, output of exactly the expected size.
Bytes ApplyPatch(const Bytes& previous, const Bytes& patch, std::size_t expectedSize) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    // The decoder refuses windows above log 27 by default, so the limit is raised before decoding
    // to accept patches made against large older content.
    ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, 31);
    ZSTD_DCtx_loadDictionary(context.get(), previous.data(), previous.size());
    Bytes out(expectedSize);
    const std::size_t produced =
        ZSTD_decompressDCtx(context.get(), out.data(), out.size(), patch.data(), patch.size());
    // An error code comes back in the same size_t as a length, so it is tested first. Content
    // longer than expectedSize does not fit the buffer and is an error; shorter content is caught
    // by the length comparison.
    if (ZSTD_isError(produced) || produced != expectedSize) {
        throw std::runtime_error("patch does not apply");
    }
    return out;
}

// Reads the whole archive into memory, keyed by member name, so the file may be overwritten once
// this returns. Two members of one name would collapse into one, which the callers' checks of the
// member count would show.
std::map<std::string, Bytes> ReadZip(const fs::path& file) {
    std::map<std::string, Bytes> members;
    int error = 0;
    zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        throw std::runtime_error("not a zip");
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        // The size in the stat is the uncompressed one, and zip_fread delivers uncompressed bytes,
        // so one read of this length takes the whole member.
        Bytes bytes(stat.size);
        zip_file_t* member = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(member, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
        zip_fclose(member);
        members[stat.name] = std::move(bytes);
    }
    // Nothing was changed, so the handle is released without the writing step that zip_close would
    // go through.
    zip_discard(zip);
    return members;
}

std::string Text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Each test publishes the content folder into the site, which nginx serves, and reads the result
// back over HTTPS. The content folder and archive_ are the expected values as well as the input: a
// test that changes one for a later release must bring both back in line with a manifest before
// calling ExpectServedContent for it.
class ReleasePublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and keeps the test body from running, so no test meets
        // the null server_ or download_.
        if (!NginxServer::Available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        // This text is 13 bytes long. The tests later replace it with "quality=low\n", 12 bytes,
        // and check sizes that depend on both numbers.
        WriteText(Content() / "bin/game.cfg", "quality=high\n");
        PckFixtures::WriteFile(Content() / "bin/client.dat", PckFixtures::Noise(300'000, 5));
        // An empty file must still be listed, stored and served, though it adds nothing to the
        // total size.
        PckFixtures::WriteFile(Content() / "empty.txt", {});
        // This folder stays empty, so it can reach a manifest through the list of directories but
        // not through a file's path.
        fs::create_directories(Content() / "saves");
        // The entries cover different cases: readme.txt and same.txt have equal content and so
        // share a hash, stored.txt is written with its flag off, and empty.bin has no bytes. Five
        // entries therefore have four distinct contents, the number the bundle test expects.
        archive_.Entries = {{"models\\hero.mdl", PckFixtures::Noise(70'000, 9)},
                            {"text\\readme.txt", PckFixtures::ToBytes(std::string(5000, 'r'))},
                            {"text\\same.txt", PckFixtures::ToBytes(std::string(5000, 'r'))},
                            {"text\\stored.txt", PckFixtures::ToBytes("kept as stored"), false},
                            {"empty.bin", {}}};
        fs::create_directories(Content() / "data");
        PckFixtures::WriteArchive(Content() / "data/models.pck", archive_);
        // The server starts before anything is published. The tests write releases into the site
        // folder afterwards, and nginx serves them from there without a restart.
        server_ = std::make_unique<NginxServer>(folder_ / "nginx", OriginTestBed::Shared().Pki(),
                                                std::vector<fs::path>{Site()});
        download_ = bed_.Service();
    }

    fs::path Content() const { return folder_ / "content"; }
    fs::path Site() const { return folder_ / "site"; }

    // Takes a path relative to the game root "_game", the form in which manifests give their
    // object paths. An HTTP error status arrives as an HttpError, which HttpStatusOf relies on.
    Bytes Fetch(const std::string& path) {
        return download_->DownloadBytes(
            "https://localhost:" + std::to_string(server_->Port(0)) + "/_game/" + path, nullptr, {});
    }

    ChunkManifest FetchManifest(const std::string& path) {
        // Window bits of 31 mean a 32 KB window (15) plus 16 for a gzip header.
        auto manifest =
            P2PJsonContext::Deserialize<ChunkManifest>(Text(InflateBytes(Fetch(path + ".gz"), 31)));
        // The manifest parsed from the gzip copy is written out again and compared with the plain
        // copy as text. This shows that the copies agree and also that parsing and writing lose
        // nothing. A manifest published with a fault does not pass here.
        EXPECT_EQ(Text(Fetch(path)), P2PJsonContext::Serialize(*manifest)) << "plain and gzip copies differ";
        return *manifest;
    }

    // Every object and payload a manifest names decodes to content of its size and hash, and
    // that content is the content folder's.
    void ExpectServedContent(const ChunkManifest& manifest, const Bytes& key) {
        // The three files are bin/client.dat, bin/game.cfg and empty.txt. The archive is listed
        // among the containers instead, and a delta manifest would not fit these counts.
        ASSERT_EQ(manifest.files->size(), 3u);
        for (const FileEntry& file : *manifest.files) {
            const Bytes content = UnpackStoredObject(Fetch(file.ObjectPath()));
            EXPECT_EQ(Hex(content), *file.hash) << *file.path;
            EXPECT_EQ(static_cast<std::int64_t>(content.size()), file.size);
            // The comparison is with the folder as it is now, so to check an older release the
            // caller first restores the files changed since.
            EXPECT_EQ(content, PckFixtures::ReadFile(Content() / *file.path)) << *file.path;
        }
        ASSERT_EQ(manifest.pckContainers->size(), 1u);
        const PckContainerEntry& container = manifest.pckContainers->front();
        EXPECT_EQ(container.Path(), "data/models.pck");
        EXPECT_EQ(container.archiveHash,
                  PckFixtures::Sha256Hex(PckFixtures::ReadFile(Content() / "data/models.pck")));
        ASSERT_EQ(container.Files().size(), archive_.Entries.size());
        for (std::size_t i = 0; i < archive_.Entries.size(); ++i) {
            // Inner files are matched to the fixture's entries by position, so the manifest has to
            // keep the archive's order.
            const PckInnerFileEntry& inner = container.Files()[i];
            EXPECT_EQ(inner.InnerPath(), archive_.Entries[i].GbkPath);
            // An empty key stands for a release without encryption, so the manifest's flag must
            // agree with whether a key was passed.
            EXPECT_EQ(inner.sourceEncrypted, !key.empty());
            const Bytes stored = Fetch(container.InnerFileObjectPath(inner));
            // Encryption is the outer layer, put on after the payload took its stored form. It has
            // to come off first, or UnpackStoredObject would be given ciphertext.
            const Bytes content = UnpackStoredObject(key.empty() ? stored : Decrypt(stored, key));
            EXPECT_EQ(content, archive_.Entries[i].Content) << inner.InnerPath();
            EXPECT_EQ(Hex(content), *inner.hash);
            EXPECT_EQ(static_cast<std::int64_t>(content.size()), inner.size);
        }
    }

    // Members are destroyed in reverse order, so the download service and the server go before the
    // test bed and the folder they were set up with.
    TempDirectory folder_;
    DownloadTestBed bed_;
    PckFixtures::FixtureArchive archive_;
    std::unique_ptr<NginxServer> server_;
    std::unique_ptr<DownloadService> download_;
};

// The two releases differ in stored form, encryption and one file's content. That shows that a
// later release adds to the site and updates the shared documents while the earlier one stays
// complete.
TEST_F(ReleasePublisherTest, TwoReleasesInOneSiteServeTheirDocumentsObjectsAndPayloads) {
    ReleasePublisher publisher(Site() / "_game");
    ReleaseOptions first;
    first.Version = 7;
    first.BuildId = "b7";
    first.FileObjects = PayloadForm::Apz1;
    first.PayloadKey = Key;
    const PublishedRelease one = publisher.Publish(Content(), first);

    WriteText(Content() / "bin/game.cfg", "quality=low\n");
    ReleaseOptions second;
    second.Version = 8;
    second.BuildId = "b8";
    // The development version differs from the release version, so a mix-up of the two version
    // files would be noticed.
    second.DevVersion = 9;
    second.InnerPayloads = PayloadForm::Plain;
    second.PatchFrom = {7};
    const PublishedRelease two = publisher.Publish(Content(), second);

    EXPECT_EQ(Text(Fetch("version.txt")), "8\n");
    EXPECT_EQ(Text(Fetch("version-dev.txt")), "9\n");
    const auto versions = P2PJsonContext::Deserialize<VersionsInfo>(Text(Fetch("versions.json")));
    ASSERT_TRUE(versions);
    // The list grows with each publication: 8 is the latest, 7 stays the minimum, and both build
    // ids can still be found.
    EXPECT_EQ(versions->latest, 8);
    EXPECT_EQ(versions->minimum, 7);
    EXPECT_EQ(versions->FindBuildId(7), "b7");
    EXPECT_EQ(versions->FindBuildId(8), "b8");

    // The current document follows the newest release, while each release also keeps a document
    // named after its version and build, such as v7-b7.
    EXPECT_EQ(FetchManifest("releases/current.json"), two.Manifest);
    EXPECT_EQ(FetchManifest("releases/v8-b8.json"), two.Manifest);
    const ChunkManifest old = FetchManifest("releases/v7-b7.json");
    EXPECT_EQ(old, one.Manifest);
    EXPECT_EQ(two.Manifest.directories, (std::vector<std::string>{"bin", "data", "saves"}));
    // The 300'000 bytes of client.dat, the 12 of the changed game.cfg and none for empty.txt. The
    // archive's size is not part of the total.
    EXPECT_EQ(two.Manifest.totalSize, 300'000 + 12);

    ExpectServedContent(two.Manifest, {});
    // Only the changed file has a patch, and it turns the first release's content into the second's.
    for (const FileEntry& file : *two.Manifest.files) {
        EXPECT_EQ(Json::Items(file.patches).size(), *file.path == "bin/game.cfg" ? 1u : 0u) << *file.path;
    }
    // Files are sorted by path, so bin/client.dat comes first and bin/game.cfg has index 1 in both
    // manifests.
    const FileEntry& changed = (*two.Manifest.files)[1];
    ASSERT_EQ(Json::Items(changed.patches).size(), 1u);
    const FilePatchEntry& patch = changed.patches->front();
    EXPECT_EQ(patch.fromHash, (*one.Manifest.files)[1].hash);
    // The older text "quality=high\n" has 13 bytes. The patch decodes to the 12 bytes of the newer
    // one.
    EXPECT_EQ(patch.fromSize, 13);
    const Bytes patchBytes = Fetch(*patch.path);
    EXPECT_EQ(static_cast<std::int64_t>(patchBytes.size()), patch.size);
    EXPECT_EQ(Hex(patchBytes), *patch.hash);
    EXPECT_EQ(ApplyPatch(PckFixtures::ToBytes("quality=high\n"), patchBytes, 12),
              PckFixtures::ToBytes("quality=low\n"));
    // The first release's objects are still served after the second changed a file.
    WriteText(Content() / "bin/game.cfg", "quality=high\n");
    // The older text was put back just before because the check reads the folder. The key is
    // needed because this release's inner payloads are encrypted.
    ExpectServedContent(old, Key);

    const auto index = P2PJsonContext::Deserialize<FullArchiveIndex>(
        Text(InflateBytes(Fetch("releases/full-archives-v8-b8.json.gz"), 31)));
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->Describes(two.Manifest));
    const FullArchiveLookup lookup(*index);
    // The manifest writes this path with a forward slash; the lookup must find it with a backslash
    // too.
    const PckFullArchive* full = lookup.Find("data\\models.pck");
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(full->IsUsable());
    EXPECT_FALSE(full->HasPkx());
    const Bytes served = Fetch(*full->pckPath);
    // The full archive is served as it is, so the fetched bytes are compared directly, without
    // UnpackStoredObject.
    EXPECT_EQ(served, PckFixtures::ReadFile(Content() / "data/models.pck"));
    EXPECT_EQ(static_cast<std::int64_t>(served.size()), full->pckSize);
    EXPECT_EQ(*full->hash, Hex(served));
}

// Takes apart two ways of shipping many files at once: the install snapshot, which mixes whole
// containers with zip packages of loose files, and the bundle of a container's inner payloads.
TEST_F(ReleasePublisherTest, InstallSnapshotAndPayloadBundlesHoldTheReleasesContent) {
    ReleasePublisher publisher(Site() / "_game");
    ReleaseOptions options;
    options.InstallSnapshot = true;
    options.PayloadBundles = true;
    const PublishedRelease release = publisher.Publish(Content(), options);
    const ChunkManifest& manifest = release.Manifest;

    const auto snapshot = P2PJsonContext::Deserialize<InstallSnapshot>(
        Text(InflateBytes(Fetch("install/current.json.gz"), 31)));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, *release.Snapshot);
    EXPECT_FALSE(IsBlank(Json::Text(snapshot->installId)));
    int baselines = 0;
    std::set<std::string> packaged;
    for (const InstallArchiveEntry& archive : *snapshot->archives) {
        const Bytes zip = Fetch(*archive.sourcePath);
        EXPECT_EQ(static_cast<std::int64_t>(zip.size()), archive.size);
        EXPECT_EQ(Hex(zip), *archive.hash);
        // A baseline is the container file itself, so it is compared byte for byte. Any other
        // archive must be a zip of loose files and goes through the checks below.
        if (archive.IsContainerBaselineFor(manifest)) {
            ++baselines;
            EXPECT_EQ(*archive.path, "data/models.pck");
            EXPECT_EQ(zip, PckFixtures::ReadFile(Content() / "data/models.pck"));
            continue;
        }
        ASSERT_TRUE(archive.IsFilePackageFor(manifest)) << *archive.path;
        EXPECT_TRUE(archive.path->ends_with(".zip"));
        PckFixtures::WriteFile(folder_ / "package.zip", zip);
        const auto members = ReadZip(folder_ / "package.zip");
        // Equal counts together with the lookup of each listed path show that the zip holds no
        // unlisted member. A listed file that is absent makes at() throw, which fails the test.
        EXPECT_EQ(members.size(), archive.files->size());
        for (const InstallArchiveFileEntry& file : *archive.files) {
            EXPECT_EQ(members.at(*file.path), PckFixtures::ReadFile(Content() / *file.path));
            EXPECT_EQ(Hex(members.at(*file.path)), *file.hash);
            packaged.insert(*file.path);
        }
    }
    EXPECT_EQ(baselines, 1);
    // Taken together, the packages must cover all loose files. The container's path is not among
    // them, since its baseline brings it.
    EXPECT_EQ(packaged, (std::set<std::string>{"bin/client.dat", "bin/game.cfg", "empty.txt"}));

    // The bundle holds each payload once, under its content hash, in its stored form.
    const PckContainerEntry& container = manifest.pckContainers->front();
    ASSERT_TRUE(container.payloadBundle);
    const PckPayloadBundle& bundle = *container.payloadBundle;
    const Bytes zip = Fetch(*bundle.path);
    EXPECT_EQ(static_cast<std::int64_t>(zip.size()), bundle.size);
    EXPECT_EQ(Hex(zip), *bundle.hash);
    PckFixtures::WriteFile(folder_ / "bundle.zip", zip);
    const auto members = ReadZip(folder_ / "bundle.zip");
    // Five inner files but four members: readme.txt and same.txt have the same content, so in the
    // loop below both find the same member by their hash.
    EXPECT_EQ(bundle.fileCount, 4);
    EXPECT_EQ(members.size(), 4u);
    for (const PckInnerFileEntry& inner : container.Files()) {
        const Bytes& stored = members.at(*inner.hash);
        // The member must equal the separately served object before unpacking, so that either
        // source can be used for the same inner file.
        EXPECT_EQ(stored, Fetch(container.InnerFileObjectPath(inner)));
        EXPECT_EQ(Hex(UnpackStoredObject(stored)), *inner.hash);
    }
}

// Changes, adds and removes both loose files and inner files between two releases, and then checks
// how the removal of a whole archive depends on the chosen base.
TEST_F(ReleasePublisherTest, DeltaReleaseListsOnlyWhatChangedSinceItsBase) {
    ReleasePublisher publisher(Site() / "_game");
    // The default options publish version 1 with build id "build-1", which the delta must name as
    // its base.
    ReleaseOptions base;
    publisher.Publish(Content(), base);

    WriteText(Content() / "bin/game.cfg", "quality=low\n");
    WriteText(Content() / "bin/new.txt", "new\n");
    fs::remove(Content() / "empty.txt");
    // Index 0 is models\hero.mdl, which shrinks from 70'000 to 1000 bytes. These edits reach the
    // content folder when the archive is written again below.
    archive_.Entries[0].Content = PckFixtures::Noise(1000, 77);  // changed
    archive_.Entries.erase(archive_.Entries.begin() + 3);        // text\stored.txt removed
    archive_.Entries.push_back({"text\\added.txt", PckFixtures::ToBytes("added")});  // new
    PckFixtures::WriteArchive(Content() / "data/models.pck", archive_);
    PckFixtures::FixtureArchive extra;
    extra.Entries = {{"sound\\a.wav", PckFixtures::ToBytes("wave")}};
    PckFixtures::WriteArchive(Content() / "data/extra.pck", extra);

    ReleaseOptions next;
    next.Version = 2;
    next.BuildId = "build-2";
    next.DeltaFrom = 1;
    const PublishedRelease release = publisher.Publish(Content(), next);
    const ChunkManifest delta = FetchManifest("releases/v2-build-2.json");
    EXPECT_EQ(delta, release.Manifest);
    EXPECT_TRUE(delta.isDelta);
    EXPECT_EQ(delta.baseVersion, 1);
    EXPECT_EQ(delta.baseBuildId, "build-1");

    std::vector<std::string> files;
    for (const FileEntry& file : *delta.files) {
        files.push_back(*file.path);
        EXPECT_EQ(UnpackStoredObject(Fetch(file.ObjectPath())),
                  PckFixtures::ReadFile(Content() / *file.path));
    }
    // bin/client.dat is unchanged and so left out. The removed empty.txt appears in a list of its
    // own, as the check below shows.
    EXPECT_EQ(files, (std::vector<std::string>{"bin/game.cfg", "bin/new.txt"}));
    EXPECT_EQ(*delta.removedFiles, std::vector<std::string>{"empty.txt"});
    EXPECT_TRUE(delta.removedPckContainers->empty());

    ASSERT_EQ(delta.pckContainers->size(), 2u);
    const PckContainerEntry& extraEntry = (*delta.pckContainers)[0];
    EXPECT_EQ(extraEntry.Path(), "data/extra.pck");
    // The base has no such archive, so the entry is marked full and lists everything the archive
    // contains.
    EXPECT_TRUE(extraEntry.isFull);
    EXPECT_EQ(extraEntry.Files().size(), 1u);
    const PckContainerEntry& models = (*delta.pckContainers)[1];
    // This archive exists in the base, so the entry lists the changed and new inner files and
    // names the removed one separately. The unchanged readme.txt, same.txt and empty.bin are not
    // mentioned.
    EXPECT_FALSE(models.isFull);
    EXPECT_EQ(*models.removedFiles, std::vector<std::string>{"text\\stored.txt"});
    std::vector<std::string> inner;
    for (const PckInnerFileEntry& file : models.Files()) {
        inner.push_back(std::string(file.InnerPath()));
        EXPECT_EQ(Hex(UnpackStoredObject(Fetch(models.InnerFileObjectPath(file)))), *file.hash);
    }
    EXPECT_EQ(inner, (std::vector<std::string>{"models\\hero.mdl", "text\\added.txt"}));
    // The hash describes the complete new archive, not just the inner files listed in the delta.
    EXPECT_EQ(models.archiveHash,
              PckFixtures::Sha256Hex(PckFixtures::ReadFile(Content() / "data/models.pck")));

    // Removing a whole archive.
    fs::remove(Content() / "data/extra.pck");
    next.Version = 3;
    next.BuildId = "build-3";
    next.DeltaFrom = 2;
    EXPECT_THROW(publisher.Publish(Content(), next), std::invalid_argument);  // a delta is no base
    // The same version and build id are used again after the refused attempt, now with a full
    // release as base.
    next.DeltaFrom = 1;
    const PublishedRelease third = publisher.Publish(Content(), next);
    // extra.pck was added in version 2. Compared with version 1 it did not exist, so its removal
    // is not reported.
    EXPECT_TRUE(third.Manifest.removedPckContainers->empty());
    // models.pck is part of version 1, which is still the base, so this removal has to be listed.
    fs::remove(Content() / "data/models.pck");
    next.Version = 4;
    next.BuildId = "build-4";
    EXPECT_EQ(*publisher.Publish(Content(), next).Manifest.removedPckContainers,
              std::vector<std::string>{"data/models.pck"});
}

// Returns the status of the HttpError the action throws, or 0 if it throws nothing. Other
// exceptions pass through to the test.
int HttpStatusOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const HttpError& failure) {
        return failure.Status();
    }
    return 0;
}

// Publishes a sound release, then one with faults in its objects and manifest, then one with a cut
// gzip manifest. Each fault must show in its own release and leave the first one intact.
TEST_F(ReleasePublisherTest, FaultsOfOneReleaseAreServedWithoutSpoilingAnEarlierOne) {
    ReleasePublisher publisher(Site() / "_game");
    ReleaseOptions sound;
    sound.Version = 1;
    sound.BuildId = "b1";
    const PublishedRelease one = publisher.Publish(Content(), sound);

    ReleaseOptions faulty;
    faulty.Version = 2;
    faulty.BuildId = "b2";
    // A loose file is named by its path, an inner file by the container's path, a slash and the
    // inner path with its backslashes.
    faulty.Faults.WrongHash = {"bin/game.cfg", "data/models.pck/text\\readme.txt"};
    faulty.Faults.MissingObject = {"bin/client.dat", "data/models.pck/text\\stored.txt"};
    faulty.Faults.TruncatedPayload = {"data/models.pck/models\\hero.mdl"};
    faulty.Faults.Manifest = ManifestFault::Html;
    const PublishedRelease two = publisher.Publish(Content(), faulty);
    // The served manifest of this release is an HTML page, so the object paths have to come from
    // the manifest that Publish returned.
    const auto& files = *two.Manifest.files;
    const PckContainerEntry& container = two.Manifest.pckContainers->front();
    // Returns a copy of the entry with this inner path. The path must exist in the container,
    // since the search result is dereferenced directly.
    const auto inner = [&](std::string_view path) {
        return *std::find_if(container.Files().begin(), container.Files().end(),
                             [&](const PckInnerFileEntry& entry) { return entry.InnerPath() == path; });
    };

    // A wrong hash names the sound object, whose content then fails the manifest's hash.
    for (const auto& [object, expected, hash] :
         {std::tuple{files[1].ObjectPath(), PckFixtures::ReadFile(Content() / "bin/game.cfg"),
                     *files[1].hash},
          std::tuple{container.InnerFileObjectPath(inner("text\\readme.txt")), archive_.Entries[1].Content,
                     *inner("text\\readme.txt").hash}}) {
        const Bytes content = UnpackStoredObject(Fetch(object));
        EXPECT_EQ(content, expected) << object;
        EXPECT_NE(Hex(content), hash) << object;
    }
    ASSERT_EQ(*files[0].path, "bin/client.dat");
    EXPECT_EQ(HttpStatusOf([&] { Fetch(files[0].ObjectPath()); }), 404);
    EXPECT_EQ(HttpStatusOf([&] { Fetch(container.InnerFileObjectPath(inner("text\\stored.txt"))); }), 404);
    const PckInnerFileEntry hero = inner("models\\hero.mdl");
    const Bytes truncated = Fetch(container.InnerFileObjectPath(hero));
    // The cut leaves the form's marker in place, so the payload is still recognised as APZ1 and
    // the damage comes to light when it is unpacked.
    EXPECT_EQ(Text(truncated).substr(0, 4), "APZ1");
    EXPECT_THROW(UnpackStoredObject(truncated), std::runtime_error);

    for (const std::string path : {"releases/current.json", "releases/v2-b2.json"}) {
        const std::string page = Text(Fetch(path));
        EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << path;
        // The gzip copy is well formed and holds the same page, so the failure comes from parsing
        // and not from inflating.
        EXPECT_EQ(Text(InflateBytes(Fetch(path + ".gz"), 31)), page) << path;
        EXPECT_THROW(P2PJsonContext::Deserialize<ChunkManifest>(page), InvalidDataError);
    }
    // The faults went to places of their own: the first release is whole.
    ExpectServedContent(FetchManifest("releases/v1-b1.json"), {});
    EXPECT_EQ(FetchManifest("releases/v1-b1.json"), one.Manifest);

    ReleaseOptions cut;
    cut.Version = 3;
    cut.BuildId = "b3";
    cut.Faults.Manifest = ManifestFault::TruncatedGzip;
    const PublishedRelease three = publisher.Publish(Content(), cut);
    // This fault cuts the gzip copy alone. The plain copy next to it is whole and still parses to
    // the release's manifest.
    EXPECT_THROW(InflateBytes(Fetch("releases/current.json.gz"), 31), std::runtime_error);
    EXPECT_EQ(P2PJsonContext::Deserialize<ChunkManifest>(Text(Fetch("releases/current.json"))),
              three.Manifest);

    // A fault for a path that the content does not have is refused, so a misspelt path cannot
    // leave a test running without its fault.
    cut.Faults.WrongHash = {"bin/no-such-file"};
    EXPECT_THROW(publisher.Publish(Content(), cut), std::invalid_argument);
}

// A launcher build is served where the self-update reads it: both version files, the list of
// builds, the manifest under its root and every chunk at both chunk folders, each chunk named by
// the hash of its served bytes and the files rebuilt exactly from their slices.
TEST_F(ReleasePublisherTest, LauncherBuildServesItsVersionFilesManifestAndChunks) {
    const fs::path launcher = folder_ / "launcher";
    const Bytes executable = PckFixtures::Noise(150'000, 3);  // stays stored: zlib is not shorter
    std::string notes;
    // 4000 lines of 7 bytes make 28'000 bytes of repeating text, which zlib shortens well.
    // Together with the noise in the executable this brings both stored forms into one build.
    for (int i = 0; i < 4000; ++i) {
        notes += "line " + std::to_string(i % 7) + "\n";
    }
    fs::create_directories(launcher);
    PckFixtures::WriteFile(launcher / "tarnesk.exe", executable);
    WriteText(launcher / "docs/notes.txt", notes);
    PckFixtures::WriteFile(launcher / "empty.dat", {});
    ReleasePublisher publisher(Site() / "_game");
    LauncherBuildOptions older;
    older.Version = "1.0.25";
    older.BuildId = "b7";
    publisher.PublishLauncherBuild(launcher, older);
    LauncherBuildOptions options;
    options.Version = "1.0.26";
    options.BuildId = "b8";
    options.ManifestRoot = "manifests";
    options.ChunkSize = 65536;
    const PublishedLauncherBuild build = publisher.PublishLauncherBuild(launcher, options);

    // Unlike Fetch, this starts at the site's root: the launcher's files are published beside
    // "_game", not inside it.
    const auto fetch = [&](const std::string& path) {
        return download_->DownloadBytes("https://localhost:" + std::to_string(server_->Port(0)) + "/" + path,
                                        nullptr, {});
    };
    EXPECT_EQ(Text(fetch("launcher/version.txt")), "1.0.26+b8\n");
    EXPECT_EQ(Text(fetch("launcher/version-dev.txt")), "1.0.26+b8\n");
    const auto versions = LauncherVersionsInfo::ReadServed(Text(fetch("launcher/versions.json")));
    ASSERT_TRUE(versions.has_value());
    EXPECT_EQ(versions->FindBuildId("1.0.25"), "b7");
    EXPECT_EQ(versions->FindBuildId("1.0.26"), "b8");
    EXPECT_EQ(build.ManifestPath, "launcher/manifests/v1.0.26-b8.json");
    const auto manifest = P2PJsonContext::Deserialize<ChunkManifest>(Text(fetch(build.ManifestPath)));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(*manifest, build.Manifest);

    std::map<std::string, Bytes> contents;
    bool sawZlib = false, sawStored = false;
    // The path lists run parallel to the manifest's chunks, so entry i of each belongs to chunk i.
    // The loop relies on this when indexing.
    ASSERT_EQ(build.CdnChunkPaths.size(), manifest->chunks->size());
    std::int64_t stored = 0;
    for (std::size_t i = 0; i < manifest->chunks->size(); ++i) {
        const ChunkEntry& chunk = (*manifest->chunks)[i];
        const Bytes cdn = fetch(build.CdnChunkPaths[i]);
        EXPECT_EQ(build.CdnChunkPaths[i], "launcher/chunks/" + chunk.hash->substr(0, 2) + "/" + *chunk.hash);
        EXPECT_EQ(fetch(build.OriginChunkPaths[i]), cdn);
        // The chunk's hash and compressedSize describe the bytes as served, so both are checked
        // before inflating. For a stored chunk, compressedSize is simply its plain length.
        EXPECT_EQ(Hex(cdn), *chunk.hash);
        EXPECT_EQ(static_cast<std::int32_t>(cdn.size()), chunk.compressedSize);
        stored += chunk.compressedSize;
        // 0x78 is the usual first byte of a zlib stream, but stored noise can begin with it too.
        // The chunk therefore counts as compressed only if it is also shorter than its content.
        const bool zlib = cdn.front() == 0x78 && chunk.compressedSize < chunk.size;
        (zlib ? sawZlib : sawStored) = true;
        // Window bits of 15 expect a zlib header, where the gzip documents need 31. The decoded
        // content is kept under the hash of the served bytes, the name the file parts use.
        contents[*chunk.hash] = zlib ? InflateBytes(cdn, 15) : cdn;
        EXPECT_EQ(static_cast<std::int32_t>(contents[*chunk.hash].size()), chunk.size);
    }
    // Both forms must have occurred, or one branch of the decoding above would have gone untested.
    EXPECT_TRUE(sawZlib && sawStored);
    EXPECT_EQ(manifest->compressedSize, stored);
    ASSERT_EQ(manifest->files->size(), 3u);
    for (const FileEntry& file : *manifest->files) {
        Bytes rebuilt;
        for (const ChunkPart& part : *file.chunkParts) {
            const Bytes& content = contents.at(*part.chunkHash);
            // Offsets count within the decoded chunk, not the served bytes. The range is checked
            // first because iterators past the end would be undefined behaviour.
            ASSERT_LE(part.offset + part.size, static_cast<std::int32_t>(content.size()));
            rebuilt.insert(rebuilt.end(), content.begin() + part.offset,
                           content.begin() + part.offset + part.size);
        }
        EXPECT_EQ(rebuilt, PckFixtures::ReadFile(launcher / *file.path)) << *file.path;
        // A file's hash covers its plain content, unlike a chunk's, which covers the served form.
        EXPECT_EQ(Hex(rebuilt), *file.hash);
    }
}

}  // namespace
}  // namespace QuendaLauncher::Testing
