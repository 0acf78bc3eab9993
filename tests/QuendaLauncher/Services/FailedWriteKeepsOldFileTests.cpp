// Writers of small launcher files that had no test of their own for a write that fails part way:
// the file they replace must keep its old bytes, and no temporary sibling may stay behind.

#include "QuendaLauncher/Base/Clock.h"
#include "QuendaLauncher/Platform/FileSystem.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadValidators.h"
#include "QuendaLauncher/Services/Telemetry/OncePerInterval.h"
#include "QuendaLauncher/Utils/AtomicFile.h"
#include "fixtures/TempDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace QuendaLauncher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::ReadText;
using Testing::TempDirectory;
using Testing::WriteText;

struct Writer {
    const char* Name;
    const char* OldContent;
    std::function<void(const fs::path&)> Write;
};

TEST(FailedWrite, KeepsTheOldFileWhole) {
    const Writer writers[] = {
        {"download validator", "\"old-tag\"",
         [](const fs::path& file) { WriteValidator(file, std::string("\"new-tag\"")); }},
        {"once-per-interval marks", R"({"report":"2026-01-01T00:00:00Z"})",
         [](const fs::path& file) {
             OncePerInterval(file, IClock::System()).TryClaim("other", 1h, std::chrono::system_clock::now());
         }},
    };
    for (const Writer& writer : writers) {
        for (const auto step : {Platform::FileOperation::Write, Platform::FileOperation::Move}) {
            SCOPED_TRACE(std::string(writer.Name) + ", failing step " +
                         std::to_string(static_cast<int>(step)));
            TempDirectory folder;
            const fs::path file = folder / "state";
            WriteText(file, writer.OldContent);
            {
                Platform::ScopedFileFault full([&](Platform::FileOperation operation, const fs::path&) {
                    return operation == step ? ENOSPC : 0;
                });
                try {
                    writer.Write(file);
                } catch (const std::exception&) {
                    // Whether the writer reports the failure is its own contract; the file is what counts
                    // here.
                }
            }
            EXPECT_EQ(ReadText(file), writer.OldContent);
            for (const auto& entry : fs::directory_iterator(folder.Path())) {
                EXPECT_FALSE(IsTemporarySiblingOf(file, entry.path())) << entry.path();
            }
        }
    }
}

}  // namespace
}  // namespace QuendaLauncher
