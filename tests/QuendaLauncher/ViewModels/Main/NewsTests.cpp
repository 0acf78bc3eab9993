// The main view's side tasks: the site's news and the changelog against a scripted HTTPS server
// (good, broken, slow and oversized documents), the advance download of the next release and
// the guild-icon sync over the engine's mock, and the advance download over the real engine,
// whose objects the following update takes over.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FlowRunner.h"
#include "MainViewModelHarness.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "ReleaseServiceBed.h"
#include "fixtures/FileTrees.h"
#include "fixtures/LogRecorder.h"
#include "tests/QuendaLauncher/Services/Http/Downloads/DownloadTestBed.h"

namespace QuendaLauncher::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::_;
using ::testing::Return;
using News = MainViewModel::NewsLoad;

// Builds an expected entry. Leaving out the url means that the entry must come without a link, not
// with an empty one.
NewsEntry Entry(std::string title, std::string date, std::string body, std::optional<std::string> url = {}) {
    return {std::move(title), std::move(date), std::move(body), std::move(url)};
}

// Runs each document through both readers, the one for plain text and the one for the list of
// entries, because their rules differ and a change to one must not leak into the other.
TEST(NewsDocument, ItemsAndTextFollowTheDocumentsRules) {
    struct Case {
        const char* name;
        std::string document;
        std::string text;
        std::vector<NewsEntry> items;
    };
    // The text uses the first item alone and keeps its spaces: " Pad " stays so there, while the
    // list trims it to "Pad". Blank values add nothing. An item with only a date gives the text "2
    // May" but no entry. A link that is not a full http or https address is dropped and its entry
    // stays. In a mixed list the title 5 leaves the text empty, yet the list keeps that item's
    // body and skips the bare 3 and "x".
    const std::vector<Case> cases = {
        {"a full item",
         R"({"items":[{"title":"Patch","date":"1 May","body":"Fixes","url":"https://site.example/n/1"}]})",
         "Patch · 1 May\r\n\r\nFixes",
         {Entry("Patch", "1 May", "Fixes", "https://site.example/n/1")}},
        {"a title alone", R"({"items":[{"title":"Only"}]})", "Only", {Entry("Only", "", "")}},
        {"padded values",
         R"({"items":[{"title":" Pad ","date":" ","body":"\n"}]})",
         " Pad ",
         {Entry("Pad", "", "")}},
        {"a body alone", R"({"items":[{"body":"Text"}]})", "Text", {Entry("", "", "Text")}},
        {"a first item with only a date",
         R"({"items":[{"date":"2 May"},{"title":"T","date":"3 May","body":"B"}]})",
         "2 May",
         {Entry("T", "3 May", "B")}},
        {"links that are not http(s)",
         R"({"items":[{"title":"a","url":"ftp://site.example/x"},{"title":"b","url":"/relative"},)"
         R"J({"title":"c","url":7},{"title":"d","url":"javascript:alert(1)"},{"title":"e","url":"https://a b/"},)J"
         R"({"title":"f","url":"http://site.example/f"}]})",
         "a",
         {Entry("a", "", ""), Entry("b", "", ""), Entry("c", "", ""), Entry("d", "", ""), Entry("e", "", ""),
          Entry("f", "", "", "http://site.example/f")}},
        {"values of other types",
         R"({"items":[{"title":5,"body":"kept"},3,"x"]})",
         "",
         {Entry("", "", "kept")}},
        {"no items", R"({"news":[]})", "", {}},
        {"items that are no list", R"({"items":{"title":"x"}})", "", {}},
        {"a list at the root", R"([{"title":"x"}])", "", {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(MainViewModel::FormatNewsText(test.document), test.text);
        EXPECT_EQ(MainViewModel::ParseNewsItems(test.document), test.items);
    }
    // Here the two readers part ways. A document that cannot be parsed gives an empty text but an
    // InvalidDataError from the list, whereas valid JSON of the wrong shape, as in the rows above,
    // gives an empty list without an error.
    for (const char* broken :
         {"<!DOCTYPE html><html><body>502</body></html>", "not json", "", R"({"items":[)"}) {
        SCOPED_TRACE(broken);
        EXPECT_EQ(MainViewModel::FormatNewsText(broken), "");
        EXPECT_THROW(MainViewModel::ParseNewsItems(broken), InvalidDataError);
    }
    // Nesting deeper than any record is refused before it costs anything.
    const std::string deep =
        R"({"items":[{"title":"x","extra":)" + std::string(5000, '[') + std::string(5000, ']') + "}]}";
    // The title comes before the nesting, yet nothing of it is shown: the document is refused as a
    // whole, not read up to the trouble.
    EXPECT_THROW(MainViewModel::ParseNewsItems(deep), InvalidDataError);
    EXPECT_EQ(MainViewModel::FormatNewsText(deep), "");
}

TEST(NewsDocument, EntriesAndTheirValuesAreBounded) {
    std::string document = R"({"items":[)";
    // Forty items with a body of 10,000 characters and a link of over 3,000 make a document of
    // about 520 KB, so the count, the body and the link each go past a limit in one go.
    for (int i = 0; i < 40; ++i) {
        document += (i ? "," : "") + std::string(R"({"title":"item )") + std::to_string(i) + R"(","body":")" +
                    std::string(10'000, 'b') + R"(","url":"https://site.example/)" + std::string(3'000, 'u') +
                    R"("})";
    }
    document += "]}";
    const auto items = MainViewModel::ParseNewsItems(document);
    ASSERT_EQ(items.size(), MainViewModel::MaxNewsEntries);
    // Numbering starts at 0, so "item 29" is the thirtieth. The first thirty are kept in their
    // order and the last ten are dropped.
    EXPECT_EQ(items.back().Title, "item 29");
    // A long body is shortened and its entry stays.
    EXPECT_LT(items.front().Body.size(), 10'000u);
    // An overlong link is dropped, not shortened, since a cut address would lead somewhere else.
    EXPECT_FALSE(items.front().Url);
    EXPECT_LT(MainViewModel::FormatNewsText(document).size(), 10'000u);
}

// The view model with the site's documents served by the fault server.
class SiteTextsTest : public MainViewModelHarness {
protected:
    // Gives the server's root and the address of the news. Neither names the changelog, so that
    // load has to arrive at its own path under the root, which the changelog test checks.
    SiteTextsTest() {
        configuration.ApplyDiscoveredEndpoints(std::nullopt, net.Url(""), net.Url("/api/news.json"),
                                               std::nullopt, std::nullopt);
    }
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.SiteDownloads = std::shared_ptr(net.Service());
        return services;
    }
    // Every path answers response.
    void Answer(FaultResponse response) {
        // The handler runs long after this call has returned, so it keeps its own copy of the
        // response.
        net.Server().SetHandler([response](const FaultRequest&) { return response; });
    }
    // The same outcome is expected of RunToEnd for good and broken replies alike: a load that
    // fails must deal with its error itself and hand back an empty News, never end the flow with
    // an exception.
    News LoadNews() {
        News news;
        EXPECT_EQ(RunToEnd([&]() -> Task<> {
                      Task<News> load = Model().LoadNewsAsync();
                      news = co_await std::move(load);
                  }),
                  "");
        return news;
    }
    std::string LoadChangelog() {
        std::string text;
        EXPECT_EQ(RunToEnd([&]() -> Task<> {
                      Task<std::string> load = Model().LoadChangelogAsync();
                      text = co_await std::move(load);
                  }),
                  "");
        return text;
    }

    DownloadTestBed net;
};

TEST_F(SiteTextsTest, NewsComesFromTheNewsAddressAndABrokenDocumentGivesNone) {
    struct Case {
        const char* name;
        FaultResponse response;
        News news;
        const char* failure;  // the Debug line, when the load failed
    };
    const std::string good =
        R"({"items":[{"title":"Season","date":"today","body":"starts","url":"https://site.example/s"}]})";
    // Well-formed JSON with a body of 2 << 20, that is 2,097,152 characters. It can only be
    // refused for its size, not for its syntax.
    std::string huge = R"({"items":[{"title":"big","body":")" + std::string(2 << 20, 'x') + R"("}]})";
    // The good reply is wrapped in a byte order mark, spaces and a line break, which must not
    // count as a broken document. A null failure means that no failure line may be logged.
    const std::vector<Case> cases = {
        {"a good document",
         Reply(200, "\xEF\xBB\xBF  " + good + "\n"),
         {"Season · today\r\n\r\nstarts", {Entry("Season", "today", "starts", "https://site.example/s")}},
         nullptr},
        {"an HTML page",
         Reply(200, "<!DOCTYPE html><html><body>Bad gateway</body></html>"),
         {},
         "News load failed: InvalidDataError"},
        {"no document", Reply(404, "missing"), {}, "News load failed: HttpError"},
        {"a document of megabytes", Reply(200, huge), {}, "News load failed: InvalidDataError"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Answer(test.response);
        // A new recorder for each row, so the count of 1 cannot be met by the line of an earlier
        // failure.
        LogRecorder debug(LogLevel::Debug);
        EXPECT_EQ(LoadNews(), test.news);
        EXPECT_EQ(debug.Count(LogLevel::Debug, "News load failed"), test.failure ? 1 : 0);
        if (test.failure) {
            // Compared in full: the line ends with the kind of error and carries nothing of the
            // document.
            EXPECT_EQ(debug.StartingWith("News load failed").front(), test.failure);
        }
    }
    EXPECT_EQ(net.Server().Requests().back().Target, "/api/news.json");

    // ApplyNews takes the text and the entries together. It gets a value made here because the
    // load of the last row gave nothing to show.
    Model().ApplyNews({"text", {Entry("t", "", "")}});
    EXPECT_EQ(Model().NewsText(), "text");
    EXPECT_EQ(Model().NewsEntries().size(), 1u);
}

TEST_F(SiteTextsTest, ASiteThatDoesNotAnswerEndsEachLoadAfterItsTimeLimit) {
    FaultResponse stall;
    // The request is accepted but no headers ever come back, so only the view model's own time
    // limit can end the load.
    stall.Behaviour = FaultResponse::Fault::StallBeforeHeaders;
    Answer(stall);
    MainViewModel& model = Model();
    for (const bool news : {true, false}) {
        SCOPED_TRACE(news ? "news" : "changelog");
        // The request count from before this round lets the wait below tell its own request from
        // that of the round before.
        const std::size_t asked = net.Server().Requests().size();
        LogRecorder debug(LogLevel::Debug);
        bool done = false;
        // Both results start as "unset", so a load that never assigned its result cannot pass for
        // one that gave an empty one.
        News loaded{"unset", {}};
        std::string changelog = "unset";
        // The lambda needs a name: a coroutine reaches its captures through the lambda object,
        // which must live until the coroutine has ended. Calling a temporary here would leave it
        // with dangling captures.
        auto load = [&]() -> Task<> {
            if (news) {
                Task<News> task = model.LoadNewsAsync();
                loaded = co_await std::move(task);
            } else {
                Task<std::string> task = model.LoadChangelogAsync();
                changelog = co_await std::move(task);
            }
        };
        load().Start([&](std::exception_ptr) { done = true; });
        // The clock may move only after the request has reached the server. Advanced earlier, it
        // could pass before the load has set its limit, and the load would then wait for good.
        ASSERT_TRUE(ProcessEventsUntil([&] { return net.Server().Requests().size() > asked; }));
        EXPECT_FALSE(done);
        // The limit passes on the test's clock, so the test does not wait it out in real time.
        clock.Advance(MainViewModel::SiteTextTimeout);
        ASSERT_TRUE(ProcessEventsUntil([&] { return done; }));
        if (news) {
            EXPECT_EQ(loaded, News{});
            EXPECT_EQ(debug.StartingWith("News load failed"),
                      std::vector<std::string>{"News load failed: TimeoutError"});
        } else {
            EXPECT_EQ(changelog, "");
            EXPECT_EQ(debug.Count(LogLevel::Debug, "Changelog load failed: "), 1);
        }
    }
    net.Server().ReleaseStalls();
}

TEST_F(SiteTextsTest, TheChangelogIsTheSitesTextTrimmedAndBounded) {
    // Blank space around the text goes, while the line break inside it stays.
    Answer(Reply(200, "\n  Version 2.1\n- faster updates\n\n"));
    EXPECT_EQ(LoadChangelog(), "Version 2.1\n- faster updates");
    EXPECT_EQ(net.Server().Requests().back().Target, "/launcher/changelog.txt");

    // A changelog of megabytes shows its beginning; the rest is never read.
    std::string huge = "Version 3\n";
    while (huge.size() < (3u << 20)) {
        // The é takes two bytes in UTF-8, so a cut at a fixed number of bytes can fall inside it.
        huge += "- a line of the changelog with a character é\n";
    }
    Answer(Reply(200, huge));
    const std::string shown = LoadChangelog();
    EXPECT_TRUE(shown.starts_with("Version 3\n- a line")) << shown.substr(0, 40);
    // The limit is 65,536 bytes. The lower bound of 61,440 leaves room to step back to a whole
    // character, but not to lose a large piece of the text.
    EXPECT_LE(shown.size(), 64u * 1024);
    EXPECT_GT(shown.size(), 60u * 1024);
    // Qt replaces broken UTF-8 with a substitute character when it decodes, so a text cut inside
    // the é would not come back the same from the round trip.
    EXPECT_TRUE(QString::fromStdString(shown).toStdString() == shown) << "cut inside a character";

    Answer(Reply(500, "down"));
    LogRecorder debug(LogLevel::Debug);
    EXPECT_EQ(LoadChangelog(), "");
    EXPECT_EQ(debug.Count(LogLevel::Debug, "Changelog load failed: "), 1);
}

// Answers the guild-icon sync as told, recording the folders it was asked about.
class RecordingGuildIcons final : public IGuildIconService {
public:
    GuildIconSyncResult Sync(const std::filesystem::path& folder, std::stop_token) override {
        std::lock_guard lock(mutex);
        // Noted before the failure is thrown, so a sync that fails still counts as asked. The last
        // row of the table depends on it.
        Folders.push_back(folder);
        if (Fail) {
            throw IoError("surfaces.pck is locked");
        }
        return Result;
    }
    std::mutex mutex;
    std::vector<std::filesystem::path> Folders;
    GuildIconSyncResult Result = GuildIconSyncResult::Updated;
    bool Fail = false;
};

class SideTasksTest : public MainViewModelHarness {
protected:
    MainViewModelServices Services() override {
        MainViewModelServices services = MainViewModelHarness::Services();
        services.GuildIcons = icons;
        return services;
    }
    // The word "launch" is the reason handed to the sync. It comes back in brackets in the log
    // lines the cases expect.
    GuildIconSyncResult SyncIcons() {
        GuildIconSyncResult result{};
        RunToEnd([&]() -> Task<> {
            Task<GuildIconSyncResult> sync = Model().SyncGuildIconsAsync("launch");
            result = co_await std::move(sync);
        });
        return result;
    }
    // An idle, current client: where the advance download may run.
    MainViewModel& IdleCurrentModel() {
        MainViewModel& model = Model();
        // Equal versions mean that no update is pending. Setting this on each call also undoes
        // what an earlier row of a table did to the version and the state.
        model.SetServerVersion(model.LocalVersion());
        model.SetState(LauncherState::Idle);
        return model;
    }
    void WaitForPrefetchEnd() {
        ASSERT_TRUE(ProcessEventsUntil([&] { return !Model().IsPrefetchRunning(); }));
    }

    std::shared_ptr<RecordingGuildIcons> icons = std::make_shared<RecordingGuildIcons>();
};

TEST_F(SideTasksTest, TheGuildIconSyncRunsOnlyForAnInstalledClientThatDoesNotRun) {
    struct Case {
        const char* name;
        bool installed;
        GameClientProcessState clients;
        bool fail;
        GuildIconSyncResult result;
        bool asked;
        const char* log;
    };
    // Unconfirmed is treated like Running: when it cannot be told whether a client uses the
    // folder, the sync leaves it alone. A sync that throws ends as Unavailable with a log line,
    // while a skipped one logs nothing.
    const std::vector<Case> cases = {
        {"installed, no client runs", true, GameClientProcessState::NotRunning, false,
         GuildIconSyncResult::Updated, true, "Guild icon sync (launch): Updated"},
        {"a client of the folder runs", true, GameClientProcessState::Running, false,
         GuildIconSyncResult::Unavailable, false, nullptr},
        {"the running clients cannot be told", true, GameClientProcessState::Unconfirmed, false,
         GuildIconSyncResult::Unavailable, false, nullptr},
        {"no game installed", false, GameClientProcessState::NotRunning, false,
         GuildIconSyncResult::Unavailable, false, nullptr},
        {"the sync fails", true, GameClientProcessState::NotRunning, true, GuildIconSyncResult::Unavailable,
         true, "Guild icon sync (launch) failed: surfaces.pck is locked"},
    };
    MainViewModel& model = Model();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        model.SetIsGameInstalled(test.installed);
        clientCheck.State = test.clients;
        icons->Fail = test.fail;
        icons->Folders.clear();
        LogRecorder log;
        EXPECT_EQ(SyncIcons(), test.result);
        // The whole list is compared, so the service must have been asked exactly once and about
        // the game's folder, or not at all.
        EXPECT_EQ(icons->Folders,
                  test.asked ? std::vector<fs::path>{"/games/ridazar"} : std::vector<fs::path>{});
        EXPECT_EQ(log.Containing("Guild icon sync (launch)"),
                  test.log ? std::vector<std::string>{test.log} : std::vector<std::string>{});
    }
}

TEST_F(SideTasksTest, TheAdvanceDownloadStartsOnlyWhileIdleAndCurrent) {
    struct Case {
        const char* name;
        std::function<void(MainViewModel&)> arrange;
    };
    const std::vector<Case> refused = {
        {"while checking", [](MainViewModel& model) { model.SetState(LauncherState::Checking); }},
        {"while an update is pending",
         [](MainViewModel& model) { model.SetServerVersion(model.LocalVersion() + 1); }},
        {"while the launcher has an update",
         [](MainViewModel& model) { model.SetLauncherUpdateAvailable(true); }},
        {"without a game", [](MainViewModel& model) { model.SetIsGameInstalled(false); }},
    };
    // A refusal must not clear anything either: what was fetched ahead earlier stays for when the
    // client is idle and current again.
    EXPECT_CALL(*engine, GetNextRelease(_)).Times(0);
    EXPECT_CALL(*engine, ClearPrefetch(_)).Times(0);
    for (const Case& test : refused) {
        SCOPED_TRACE(test.name);
        MainViewModel& model = IdleCurrentModel();
        // IdleCurrentModel() restores only the version and the state, so the two flags that other
        // rows change are put back here. Otherwise one row's obstacle would also explain the next
        // row's refusal.
        model.SetLauncherUpdateAvailable(false);
        model.SetIsGameInstalled(true);
        test.arrange(model);
        model.SchedulePrefetch();
        EXPECT_FALSE(model.IsPrefetchRunning());
    }
    ::testing::Mock::VerifyAndClearExpectations(engine.get());

    // Turned off, or nothing announced: what was fetched ahead goes.
    MainViewModel& model = IdleCurrentModel();
    model.SetLauncherUpdateAvailable(false);
    model.SetIsGameInstalled(true);
    settings->UpdateSettings([](SettingsModel& s) { s.prefetchNextRelease = false; });
    // The reason text is what tells this clearing from the one expected further down.
    EXPECT_CALL(*engine, ClearPrefetch(std::string_view("advance download is turned off")));
    model.SchedulePrefetch();
    EXPECT_FALSE(model.IsPrefetchRunning());
    settings->UpdateSettings([](SettingsModel& s) { s.prefetchNextRelease = true; });
    // With the setting on again the engine has to be asked, and that takes a run. The wait at the
    // end keeps the test from finishing before the run has found nothing announced and cleared the
    // folder.
    EXPECT_CALL(*engine, GetNextRelease(_)).WillOnce(Return(std::nullopt));
    EXPECT_CALL(*engine, ClearPrefetch(std::string_view("no upcoming release is announced")));
    model.SchedulePrefetch();
    WaitForPrefetchEnd();
}

TEST_F(SideTasksTest, TheAdvanceDownloadYieldsToALaunchedGameAndStopsWhenAnOperationStarts) {
    MainViewModel& model = IdleCurrentModel();
    std::mutex mutex;
    std::condition_variable_any changed;
    std::function<bool()> gameRuns;
    IProgress<GamePrefetchProgress>* sink = nullptr;
    EXPECT_CALL(*engine, GetNextRelease(_)).WillOnce(Return(NextGameRelease{41, "b41"}));
    // Plays a long download: it hands its pause question and its progress sink to the test, then
    // blocks until it is stopped.
    EXPECT_CALL(*engine, PrefetchNextRelease(NextGameRelease{41, "b41"}, _, _, _))
        .WillOnce([&](const NextGameRelease&, const std::function<bool()>& paused,
                      IProgress<GamePrefetchProgress>* progress,
                      std::stop_token token) -> std::optional<GamePrefetchProgress> {
            {
                std::lock_guard lock(mutex);
                // The question is copied so that the test can call it from its own thread. The
                // sink is only borrowed, so it may be used just while this call is still blocked.
                gameRuns = paused;
                sink = progress;
            }
            changed.notify_all();
            std::unique_lock lock(mutex);
            // The predicate stays false, so nothing but a stop request ends the wait. The
            // CancelledError after it must be taken as a pause, not as a failed download.
            changed.wait(lock, token, [] { return false; });
            throw CancelledError();
        });
    LogRecorder debug(LogLevel::Debug);
    model.SchedulePrefetch();
    {
        std::unique_lock lock(mutex);
        // No events are processed during this wait, so the run has to reach the engine without
        // help from the test's event loop.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return sink != nullptr; }));
    }
    EXPECT_TRUE(model.IsPrefetchRunning());
    // A second schedule while it runs starts nothing more.
    model.SchedulePrefetch();

    // The answer follows the number of observed games: 2 after both adds, 1 and still paused after
    // the first removal, 0 after the second. The third removal must leave 0 and not -1, or the
    // next launched game would only bring the count to 0 and the download would not yield.
    EXPECT_FALSE(gameRuns());
    model.AddObservedGame();
    model.AddObservedGame();
    EXPECT_TRUE(gameRuns());
    model.RemoveObservedGame();
    EXPECT_TRUE(gameRuns());
    model.RemoveObservedGame();
    model.RemoveObservedGame();
    EXPECT_FALSE(gameRuns());
    EXPECT_EQ(model.ObservedGameCount(), 0);

    // Its progress shows while the client is ready to play.
    sink->Report({41, 1, 4, 1024, 4096, false});
    ASSERT_TRUE(ProcessEventsUntil([&] { return model.StatusText().startsWith("Downloading next update"); }));
    // The 1024 and 4096 bytes of the report appear as 1.0 KB and 4.0 KB. The 1 and 4 in front of
    // them do not appear in the line.
    EXPECT_EQ(model.StatusText(), "Downloading next update v41 in advance: 1.0 KB of 4.0 KB");

    // Starting an operation has to request the stop. Without it the engine call above would stay
    // blocked and the wait for the end would fail.
    model.BeginTransferOperation(LauncherState::Verifying);
    WaitForPrefetchEnd();
    EXPECT_EQ(debug.Count(LogLevel::Debug, "Advance download paused"), 1);
    // Closes the operation begun above, so the view model is not torn down in the middle of one.
    model.FinishTransferOperation(true, true, true, false);
}

// Release 1 is installed and current; release 2, which changes a file and adds one, is
// announced.
class AdvanceDownloadTest : public ReleaseServiceBed {};

TEST_F(AdvanceDownloadTest, TheUpdateAfterTheAdvanceDownloadTakesItsObjects) {
    const fs::path one = bed.temp / "content1";
    const fs::path two = bed.temp / "content2";
    WriteText(one / "ZorazedIviduz.exe", "client one");
    WriteText(one / "data/notes.txt", "first notes");
    // The second release begins as a copy of the first, so data/notes.txt is the same in both and
    // only the client and the new file differ.
    fs::copy(one, two, fs::copy_options::recursive);
    WriteText(two / "ZorazedIviduz.exe", "client two");
    WriteText(two / "data/new.txt", "new in two");
    Publish(one, 1, "b1");
    // Release 2 is made known but release 1 stays the current one, which is the situation an
    // advance download is for.
    ReleaseOptions announced;
    announced.AnnounceOnly = true;
    Publish(two, 2, "b2", announced);
    Serve();
    fs::copy(one, Game(), fs::copy_options::recursive);
    // Records release 1 as installed next to its copied files. Together with the server version 1
    // set below, this makes the client ready to play.
    bed.service.SaveManifest(std::nullopt, 1, 2, 100, "b1");

    MainViewModel& model = Model();
    model.SetState(LauncherState::Idle);
    model.SetServerVersion(1);
    ASSERT_TRUE(model.IsReadyToPlay());
    model.SchedulePrefetch();
    // The real engine does the download here, hence the longer limit.
    ASSERT_TRUE(ProcessEventsUntil([&] { return !model.IsPrefetchRunning(); }, std::chrono::seconds(60)));
    // The last value of the run reaches the status line once the clock lets it through.
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(ProcessEventsUntil([&] { return model.StatusText().startsWith("Next update v2"); }))
        << model.StatusText().toStdString();
    // There must be at least one object beside the record. With nothing fetched, the closing check
    // that only the record is left would pass without proving a takeover.
    const auto fetched = ReadTree(Game() / ".next");
    ASSERT_GT(fetched.size(), 1u);  // the objects and the run's record

    // Published again without the announcement option, from the same content and under the same
    // build id, so the objects already fetched fit the release that is now current.
    Publish(two, 2, "b2");
    model.SetServerVersion(2);
    Run(model.UpdateAsync());
    EXPECT_EQ(model.LocalVersion(), 2);
    // The record of the advance download stays behind and is left out like the manifest. An object
    // left under .next would still show up as a difference here.
    EXPECT_EQ(ReadTree(Game(), {"game.manifest", ".next/next.json"}), ReadTree(two));
    // Every object fetched ahead was taken over by the update.
    const auto left = ReadTree(Game() / ".next");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.contains("next.json"));
}

}  // namespace
}  // namespace QuendaLauncher::Testing
