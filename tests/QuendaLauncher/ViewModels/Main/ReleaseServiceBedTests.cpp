// The bed that later flow tests build on: the view model sees a release served over HTTPS
// through the real engine.
#include <gtest/gtest.h>

#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"

namespace QuendaLauncher::Testing {
namespace {

class ReleaseServiceBedTest : public ReleaseServiceBed {};

TEST_F(ReleaseServiceBedTest, TheViewModelFetchesThePublishedReleaseThroughTheEngine) {
    WriteText(bed.temp / "content/data/readme.txt", "release seven");
    Publish(bed.temp / "content", 7, "b7");
    Serve();

    MainViewModel& model = Model();
    EXPECT_FALSE(model.IsGameInstalled());
    std::optional<ChunkManifest> manifest;
    auto fetch = [&]() -> Task<> {
        manifest = co_await model.GetIntegrityTargetManifestAsync({}, true, nullptr);
    };
    Run(fetch());
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->Version(), 7);
    EXPECT_EQ(manifest->BuildId(), "b7");
}

}  // namespace
}  // namespace QuendaLauncher::Testing
