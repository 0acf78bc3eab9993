// The main view's side tasks that keep its surroundings current without being player
// operations: the site's news and the launcher's changelog, the advance download of the next
// announced game release, and the guild-icon atlas of the installed client.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "QuendaLauncher/AppConfiguration.h"
#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Models/JsonContract.h"
#include "QuendaLauncher/Services/GameFolder/GameClientProcessGuard.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"
#include "QuendaLauncher/Services/Http/Downloads/DownloadService.h"
#include "QuendaLauncher/Services/Install/GameInstallationStateService.h"
#include "QuendaLauncher/Services/Settings/SettingsService.h"
#include "QuendaLauncher/Services/Update/IGameUpdateService.h"
#include "QuendaLauncher/Utils/ByteSizeFormatter.h"
#include "QuendaLauncher/Utils/LinkedStopSource.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"
#include "QuendaLauncher/ViewModels/Main/MainViewModel.h"

namespace QuendaLauncher {

namespace {

using Document = nlohmann::json;

// The most of the site's texts that is read: a news document is a few items, the changelog a
// page of text; whatever lies beyond is never downloaded.
constexpr std::size_t MaxNewsDocumentBytes = 256 * 1024;
constexpr std::size_t MaxChangelogBytes = 64 * 1024;
// The most of each news value that is shown; a longer address is no address.
constexpr std::size_t MaxNewsTitleBytes = 256;
constexpr std::size_t MaxNewsDateBytes = 64;
constexpr std::size_t MaxNewsBodyBytes = 4096;
constexpr std::size_t MaxNewsUrlBytes = 2048;

// The text cut to at most maxBytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string_view text, std::size_t maxBytes) {
    // Text that fits goes back whole, so below this point text[maxBytes] exists and may be read.
    if (text.size() <= maxBytes) {
        return std::string(text);
    }
    std::size_t end = maxBytes;
    // Bytes of the form 10xxxxxx continue a character. If the first byte left out is one of them,
    // the cut would fall inside that character, so end moves back to its lead byte and the
    // character is dropped whole. With the bytes 61 C3 A9 ("aé") and maxBytes 2, text[2] is A9,
    // end goes to 1 and "a" is returned.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end));
}

// Supplies the word for the log line of SyncGuildIconsAsync; a value other than the two named here
// reads as Unavailable.
const char* ResultName(GuildIconSyncResult result) {
    switch (result) {
        case GuildIconSyncResult::UpToDate:
            return "UpToDate";
        case GuildIconSyncResult::Updated:
            return "Updated";
        default:
            return "Unavailable";
    }
}

// Errors of the launcher bring their own type name. For others typeid gives the dynamic type,
// because std::exception is polymorphic, in a spelling that depends on the compiler.
std::string FailureTypeName(const std::exception& failure) {
    if (const auto* known = dynamic_cast<const LauncherError*>(&failure)) {
        return std::string(known->TypeName());
    }
    return typeid(failure).name();
}

// What FetchSiteText kept of a document. Its callers treat Cut differently: LoadNewsFrom refuses a
// cut document, since the beginning of a JSON text cannot be parsed, while LoadChangelogFrom shows
// the part it has.
struct SiteText {
    std::string Text;
    bool Cut = false;  // the document went on past the limit
};

// The document at url, at most limit bytes of it: the transfer ends as soon as it goes past
// them. Ends after the site-text time-out on timers, or when either token stops.
SiteText FetchSiteText(IDownloadService& downloads, TimerQueue& timers, const std::string& url,
                       std::size_t limit, const std::stop_token& caller, const std::stop_token& window) {
    // Joins both tokens into one for the deadline to build on, so the transfer has a single token
    // to watch for the caller, the window and the time-out.
    const LinkedStopSource stopped(caller, window);
    const RequestDeadline deadline(
        timers, stopped.Token(),
        std::chrono::duration_cast<std::chrono::milliseconds>(MainViewModel::SiteTextTimeout));
    SiteText kept;
    // Takes in the body piece by piece while the transfer runs. It writes to kept by reference, so
    // it must not be used after this call has returned.
    const BodyPieceSink keep = [&kept, limit](std::int64_t offset, std::span<const std::uint8_t> piece) {
        // A transfer that starts over hands its body on from the start again.
        kept.Text.resize(std::min(kept.Text.size(), static_cast<std::size_t>(offset)));
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10, 8 bytes
        // kept and a piece of 5, room and taken are 2, and 2 < 5 marks the document as cut.
        const std::size_t room = limit - std::min(limit, kept.Text.size());
        const std::size_t taken = std::min(room, piece.size());
        kept.Text.append(reinterpret_cast<const char*>(piece.data()), taken);
        if (taken < piece.size()) {
            // Set before the throw, because the flag is how the handler below tells this
            // deliberate end from a real failure. A document of exactly limit bytes does not get
            // here.
            kept.Cut = true;
            throw InvalidDataError(fmt::format("The document is longer than {} bytes.", limit));
        }
    };
    try {
        (void)downloads.DownloadBytesAsTheyArrive(url, nullptr, keep, deadline.Token());
    } catch (const std::exception&) {
        // Asked first: once the limit was passed, the kept beginning is the result, whatever kind
        // of error the throw in the sink arrives as.
        if (kept.Cut) {
            return kept;
        }
        // An expired deadline ends the transfer through its token and would look like a
        // cancellation to the caller, so it becomes a time-out that carries the original failure.
        // A stop by one of the two tokens is passed on unchanged.
        if (deadline.Expired()) {
            throw TimeoutError(
                fmt::format("The site did not answer within {} s.", MainViewModel::SiteTextTimeout.count()),
                std::current_exception());
        }
        throw;
    }
    return kept;
}

// Depth is bounded: a document nested deeper than any record of the launcher is refused.
Document ParseDocument(std::string_view document) {
    // The parser calls this while it builds the document. Returning true keeps the value at hand;
    // the throw ends the parse at the first event beyond the limit, before the rest is built.
    const auto withinDepth = [](int depth, Document::parse_event_t, Document&) {
        if (depth > static_cast<int>(Json::MaxDepth)) {
            throw InvalidDataError("The news document is nested too deeply.");
        }
        return true;
    };
    try {
        return Document::parse(document.begin(), document.end(), withinDepth);
    } catch (const Document::exception&) {
        // The library's error becomes the launcher's own, so that both ways of refusing a document
        // raise the same type.
        throw InvalidDataError("The news document is not JSON.");
    }
}

// A string property trimmed and bounded; "" when it is missing or not a string.
std::string StringProperty(const Document& item, const char* name, std::size_t maxBytes) {
    const auto found = item.find(name);
    if (found == item.end() || !found->is_string()) {
        return {};
    }
    // Trimmed before the cut, so that leading blanks do not use up the limit.
    return CutUtf8(Trim(found->get_ref<const std::string&>()), maxBytes);
}

// The absolute form of an http or https address; none for anything else.
std::optional<std::string> WebAddress(std::string_view text) {
    // Blanks and control characters are refused anywhere in the address, before it is parsed. The
    // cast matters: where char is signed, bytes from 0x80 up would be negative and count as
    // blanks.
    if (text.empty() || text.size() > MaxNewsUrlBytes || std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
        })) {
        return std::nullopt;
    }
    const std::optional<Uri> address = Uri::Parse(text);
    // The scheme alone is not enough; an address without a host is refused too.
    if (!address || (address->Scheme != "http" && address->Scheme != "https") || address->Host.empty()) {
        return std::nullopt;
    }
    return address->ToString();
}

}  // namespace

// --- News and changelog ---

std::vector<NewsEntry> MainViewModel::ParseNewsItems(std::string_view document) {
    // A document that cannot be parsed throws from here, which LoadNewsFrom catches. One that
    // parses but has no items array gives an empty list instead.
    const Document root = ParseDocument(document);
    std::vector<NewsEntry> entries;
    if (!root.is_object()) {
        return entries;
    }
    const auto items = root.find("items");
    if (items == root.end() || !items->is_array()) {
        return entries;
    }
    for (const Document& item : *items) {
        if (!item.is_object()) {
            continue;
        }
        NewsEntry entry;
        entry.Title = StringProperty(item, "title", MaxNewsTitleBytes);
        entry.Body = StringProperty(item, "body", MaxNewsBodyBytes);
        // An entry needs a title or a body. One with just a date or an address is passed over and
        // does not count towards MaxNewsEntries.
        if (entry.Title.empty() && entry.Body.empty()) {
            continue;
        }
        // Read with one byte to spare. An ASCII address of 3000 bytes arrives here with 2049, is
        // over MaxNewsUrlBytes and is refused by WebAddress; cut to 2048 it would pass as a
        // different address.
        entry.Url = WebAddress(StringProperty(item, "url", MaxNewsUrlBytes + 1));
        entry.Date = StringProperty(item, "date", MaxNewsDateBytes);
        entries.push_back(std::move(entry));
        // Tested after adding, so the list ends at exactly MaxNewsEntries and the rest of the
        // array is not looked at.
        if (entries.size() == MaxNewsEntries) {
            break;
        }
    }
    return entries;
}

// Makes one text out of the first item that has something to show. It is stricter with values than
// ParseNewsItems, where a number as title merely counts as missing, but it turns its failures into
// an empty text instead of passing them on.
std::string MainViewModel::FormatNewsText(std::string_view document) {
    try {
        const Document root = ParseDocument(document);
        const auto items = root.is_object() ? root.find("items") : root.end();
        if (!root.is_object() || items == root.end() || !items->is_array()) {
            return {};
        }
        // A property that is there but neither a string nor null spoils the whole text.
        const auto text = [](const Document& item, const char* name, std::size_t maxBytes) -> std::string {
            const auto found = item.find(name);
            if (found == item.end() || found->is_null()) {
                return {};
            }
            if (!found->is_string()) {
                throw InvalidDataError("A news value is not text.");
            }
            return CutUtf8(found->get_ref<const std::string&>(), maxBytes);
        };
        // Sets the separator only between two texts that both have content, so a heading does not
        // end in a lone dot. "Patch" and "May 1" give "Patch · May 1"; with a blank date the
        // result is just "Patch".
        const auto join = [](std::string first, const std::string& second, std::string_view separator) {
            if (IsBlank(first)) {
                return IsBlank(second) ? std::string() : second;
            }
            return IsBlank(second) ? first : first + std::string(separator) + second;
        };
        for (const Document& item : *items) {
            if (!item.is_object()) {
                continue;
            }
            const std::string heading =
                join(text(item, "title", MaxNewsTitleBytes), text(item, "date", MaxNewsDateBytes), " · ");
            // The same rule applies once more: a blank heading leaves the body alone, without
            // empty lines before it. If the body is blank as well, the loop goes on to the next
            // item.
            std::string result = join(heading, text(item, "body", MaxNewsBodyBytes), "\r\n\r\n");
            if (!IsBlank(result)) {
                return result;
            }
        }
    } catch (const std::exception&) {
        // A document that is not news has no news text.
    }
    return {};
}

namespace {

// Shared by LoadNews and LoadNewsAsync. A missing address or service gives an empty result at
// once; a failed load gives the same result and leaves a line in the debug log, so callers need no
// handler for it.
MainViewModel::NewsLoad LoadNewsFrom(IDownloadService* downloads, TimerQueue& timers,
                                     const std::string& address, const std::stop_token& caller,
                                     const std::stop_token& window) {
    if (address.empty() || downloads == nullptr) {
        return {};
    }
    try {
        const SiteText document =
            FetchSiteText(*downloads, timers, address, MaxNewsDocumentBytes, caller, window);
        if (document.Cut) {
            throw InvalidDataError("The news document is too long.");
        }
        const std::string_view text = Trim(document.Text);
        MainViewModel::NewsLoad news;
        // The two read the same text independently. A document that is not JSON throws here and
        // loses both parts, while a number as title makes FormatNewsText return nothing and still
        // leaves the items in place.
        news.Items = MainViewModel::ParseNewsItems(text);
        news.Text = MainViewModel::FormatNewsText(text);
        return news;
    } catch (const std::exception& failure) {
        Logger::Debug("News load failed: " + FailureTypeName(failure));
        return {};
    }
}

// Derives the changelog's address from the site's and, like LoadNewsFrom, answers a failure with
// an empty result.
std::string LoadChangelogFrom(IDownloadService* downloads, TimerQueue& timers, const std::string& site,
                              const std::stop_token& caller, const std::stop_token& window) {
    if (downloads == nullptr || site.empty()) {
        return {};
    }
    std::string address = site;
    // Slashes at the end go first, so that the path is joined with exactly one: a site written
    // with none, one or two of them leads to the same address.
    while (!address.empty() && address.back() == '/') {
        address.pop_back();
    }
    address += "/launcher/changelog.txt";
    try {
        // A longer changelog shows its beginning.
        const SiteText text = FetchSiteText(*downloads, timers, address, MaxChangelogBytes, caller, window);
        return std::string(Trim(CutUtf8(text.Text, MaxChangelogBytes)));
    } catch (const std::exception& failure) {
        Logger::Debug("Changelog load failed: " + BoundForMessage(failure.what()));
        return {};
    }
}

}  // namespace

// Works on the calling thread and blocks it until the transfer ends. The caller's token and that
// of background_ can each stop it early.
MainViewModel::NewsLoad MainViewModel::LoadNews(std::stop_token token) const {
    return LoadNewsFrom(services_.SiteDownloads.get(), Context().Timers, services_.Configuration->NewsUrl(),
                        token, background_->Token());
}

// Blocks like LoadNews and is stopped by the same two tokens.
std::string MainViewModel::LoadChangelog(std::stop_token token) const {
    return LoadChangelogFrom(services_.SiteDownloads.get(), Context().Timers,
                             services_.Configuration->WebsiteUrl(), token, background_->Token());
}

Task<MainViewModel::NewsLoad> MainViewModel::LoadNewsAsync() {
    // The job takes along what it needs instead of this: a share of the service, a copy of the
    // address and the window's token. The timer queue is held by reference and has to outlive the
    // load.
    auto load = [downloads = services_.SiteDownloads, &timers = Context().Timers,
                 address = services_.Configuration->NewsUrl(), window = background_->Token()] {
        // An empty stop token never asks for a stop, so just the window's token and the time-out
        // can end this load early.
        return LoadNewsFrom(downloads.get(), timers, address, {}, window);
    };
    co_return co_await OnPool(std::move(load));
}

Task<std::string> MainViewModel::LoadChangelogAsync() {
    // Address and token are fetched here, before the work moves to the pool, so the job does not
    // read members of the view model.
    auto load = [downloads = services_.SiteDownloads, &timers = Context().Timers,
                 site = services_.Configuration->WebsiteUrl(), window = background_->Token()] {
        return LoadChangelogFrom(downloads.get(), timers, site, {}, window);
    };
    co_return co_await OnPool(std::move(load));
}

// Both parts of a load are set together. An empty result, as a failed load gives, therefore clears
// the news shown before.
void MainViewModel::ApplyNews(const NewsLoad& news) {
    SetNewsText(QString::fromStdString(news.Text));
    SetNewsItems(news.Items);
}

// --- Advance download of the next release ---

void MainViewModel::AddObservedGame() {
    // The counter is shared with the advance download, which reads it on a pool thread, so it is
    // changed atomically.
    ++*observedGames_;
}

void MainViewModel::RemoveObservedGame() {
    int count = observedGames_->load();
    // Takes one off but does not go below zero. If another thread changed the counter in between,
    // compare_exchange_weak puts the new value into count and the test runs again: of two calls at
    // a count of 1, one stores 0 and the other sees 0 and stops.
    while (count > 0 && !observedGames_->compare_exchange_weak(count, count - 1)) {
    }
}

bool MainViewModel::IsPrefetchRunning() const {
    // Before the first run the future is invalid and must not be waited on, so valid() is asked
    // first. The wait of zero seconds only queries whether the job has returned.
    return prefetchRun_.valid() &&
           prefetchRun_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Starts a run only with the game installed and current, the launcher idle and no launcher update
// waiting. The job on the pool looks up the next release, then either downloads it in advance or
// clears what was stored for one.
void MainViewModel::SchedulePrefetch() {
    if (!IsGameInstalled() || HasUpdates() || State() != LauncherState::Idle || LauncherUpdateAvailable()) {
        return;
    }
    // One run at a time. This stands before the settings are read, so ClearPrefetch below is not
    // called beside a run that is still working.
    if (IsPrefetchRunning()) {
        return;
    }
    const std::shared_ptr<IGameUpdateService> engine = services_.GameUpdates;
    const auto settings = services_.Settings->Settings();
    // Missing settings count as consent; only settings that switch the download off clear it.
    if (settings && !settings->prefetchNextRelease) {
        engine->ClearPrefetch("advance download is turned off");
        return;
    }

    // Shared between the view model, which can stop the run through it, and the job, which keeps
    // its own share until it ends.
    auto stop = std::make_shared<CancellationSource>(background_->Token());
    SetPrefetchCancellation(stop);
    // Kept until the next run, so that the last value still reaches the status line after the
    // run ended.
    auto progress = std::make_shared<ThrottledProgress<GamePrefetchProgress>>(
        Context().Ui, Context().Timers, [this, lifetime = Lifetime()](GamePrefetchProgress report) {
            // A report may be delivered when the view model is already gone, so its lifetime is
            // asked before this is touched.
            if (lifetime->IsAlive()) {
                ApplyPrefetchProgress(report);
            }
        });
    prefetchProgress_ = progress;
    // The run holds what it needs itself: the view model may go while it ends.
    prefetchRun_ = Context().Pool.Submit([engine, progress, stop, observed = observedGames_] {
        const std::stop_token token = stop->Token();
        try {
            const std::optional<NextGameRelease> release = engine->GetNextRelease(token);
            // An empty answer means that nothing is announced, unless a stop was requested; then
            // it says nothing about releases, and the stored download is kept.
            if (!release) {
                if (!token.stop_requested()) {
                    engine->ClearPrefetch("no upcoming release is announced");
                }
                return;
            }
            // Reads the shared counter at each call, so the engine also learns of a game that
            // starts or ends during the download.
            const auto gameRuns = [observed] { return observed->load() > 0; };
            (void)engine->PrefetchNextRelease(*release, gameRuns, progress.get(), token);
            if (token.stop_requested()) {
                Logger::Debug("Advance download paused");
            }
        } catch (const std::exception& failure) {
            // A stop can surface as CancelledError or as some other failure of the interrupted
            // work. With a stop requested both count as a pause and raise no warning.
            if (dynamic_cast<const CancelledError*>(&failure) != nullptr || token.stop_requested()) {
                Logger::Debug("Advance download paused");
            } else {
                Logger::Warning("Advance download stopped: " + BoundForMessage(failure.what()));
            }
        }
    });
}

void MainViewModel::ApplyPrefetchProgress(const GamePrefetchProgress& progress) {
    // The status line belongs to a running operation first. A late report of the advance download
    // must not overwrite its text, nor a message that something is still to be done.
    if (State() != LauncherState::Idle || !IsReadyToPlay()) {
        return;
    }
    SetStatusText(QString::fromStdString(
        progress.Complete ? fmt::format("Next update v{} is downloaded in advance ({})", progress.Version,
                                        ByteSizeFormatter::Format(progress.TotalBytes))
                          : fmt::format("Downloading next update v{} in advance: {} of {}", progress.Version,
                                        ByteSizeFormatter::Format(progress.DoneBytes),
                                        ByteSizeFormatter::Format(progress.TotalBytes))));
}

// --- Guild icons ---

Task<GuildIconSyncResult> MainViewModel::SyncGuildIconsAsync(std::string reason) {
    if (!IsGameInstalled() || !services_.GuildIcons) {
        co_return GuildIconSyncResult::Unavailable;
    }
    // Resolved before the work moves to the pool, since installPath_ is a member of the view
    // model. An empty path is passed on as none.
    const std::filesystem::path folder = services_.InstallationStates->ResolveGamePath(
        installPath_.isEmpty() ? std::nullopt : std::optional<std::string>(installPath_.toStdString()));
    auto sync = [icons = services_.GuildIcons, checkClients = services_.CheckGameClients, folder,
                 reason = std::move(reason)] {
        try {
            // A check supplied with the services takes precedence over the process guard.
            const GameClientProcessCheck clients =
                checkClients ? checkClients(folder) : GameClientProcessGuard::Check(folder);
            // The icons are not touched while the check forbids changing files; the caller then
            // gets the same result as for a missing game.
            if (!clients.CanModifyFiles()) {
                return GuildIconSyncResult::Unavailable;
            }
            const GuildIconSyncResult result = icons->Sync(folder, {});
            Logger::Debug(fmt::format("Guild icon sync ({}): {}", reason, ResultName(result)));
            return result;
        } catch (const std::exception& failure) {
            // Failures end here as a log line, so whoever awaits the sync gets a result and not an
            // exception.
            Logger::Warning(
                fmt::format("Guild icon sync ({}) failed: {}", reason, BoundForMessage(failure.what())));
            return GuildIconSyncResult::Unavailable;
        }
    };
    co_return co_await OnPool(std::move(sync));
}

}  // namespace QuendaLauncher
