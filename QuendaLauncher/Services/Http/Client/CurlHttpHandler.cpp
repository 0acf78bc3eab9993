/*
 * Sends HTTP requests through libcurl's multi interface and returns each response once its final
 * headers are in, leaving the body to be streamed. Send sets up an easy handle, picks a lane,
 * posts the transfer to that lane's event loop and waits on the transfer's condition variable. The
 * libcurl callbacks store the response in the shared Transfer under its mutex, and the body stream
 * drains the buffer on the reader's thread. A full buffer pauses the transfer until the reader has
 * made room. Once a transfer is posted, other threads steer its handle by further commands to the
 * loop.
 */
#include "QuendaLauncher/Services/Http/Client/CurlHttpHandler.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Services/Http/Client/CurlEventLoop.h"
#include "QuendaLauncher/Services/Http/Client/CurlEventLoops.h"
#include "QuendaLauncher/Services/Http/Client/HttpRequestPhases.h"
#include "QuendaLauncher/Services/Http/Client/ReceiveBuffer.h"

namespace QuendaLauncher {

namespace {

// Bytes a transfer may hold for a slow reader before it pauses.
constexpr std::size_t MaxBuffered = 1024 * 1024;

// Process-wide libcurl state: initialised once, and the share of name lookups and TLS
// sessions (each lane of a handler keeps its own connections).
class CurlShare {
public:
    // The function-local static runs the constructor, and with it curl_global_init, exactly once
    // even when several threads make their first handler together.
    static CurlShare& Instance() {
        static CurlShare share;
        return share;
    }
    CURLSH* Handle() const { return share_; }

private:
    CurlShare() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        // The lock callbacks are in place before any data is marked as shared, because transfers
        // on different event threads use the share at the same time.
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        // Each kind of shared data maps to its own mutex, so name lookups and TLS sessions do not
        // wait for each other. Unlock has to compute the same index.
        static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data) % LockCount].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<CurlShare*>(self)->locks_[static_cast<std::size_t>(data) % LockCount].unlock();
    }

    static constexpr std::size_t LockCount = 16;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, LockCount> locks_;
};

// HTTP/1.1 also stands in for the 0 that libcurl reports when it cannot tell the version.
HttpVersion VersionOf(long curlVersion) {
    switch (curlVersion) {
        case CURL_HTTP_VERSION_1_0:
            return {1, 0};
        case CURL_HTTP_VERSION_2_0:
            return {2, 0};
        case CURL_HTTP_VERSION_3:
            return {3, 0};
        default:
            return {1, 1};
    }
}

// 2TLS offers HTTP/2 on https URLs only and leaves plain http on HTTP/1.1. A request for major
// version 3 takes this branch too, so it goes out as HTTP/2 at most.
long CurlVersionFor(const HttpRequest& request) {
    if (request.Version.Major >= 2) {
        return CURL_HTTP_VERSION_2TLS;
    }
    return request.Version.Minor == 0 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1;
}

// libcurl decodes every coding it knows (zstd among them) and chains of them, and fails on
// any other: whatever the coding named, the reader gets the decoded body.
bool IsDecodedEncoding(std::string_view encoding) {
    // The value is judged as a whole: "gzip, br" and " GZIP " count as encoded, while an empty
    // value and "Identity" do not.
    const std::string lower = ToLowerAscii(Trim(encoding));
    return !lower.empty() && lower != "identity";
}

}  // namespace

// One request in flight: filled by the event thread, read by the sender and the body reader.
struct CurlHttpHandler::Transfer {
    // Owned by the transfer. The lane takes it off the multi handle before dropping its own
    // reference, so the destructor does not free a handle that is still being driven.
    CURL* Easy = nullptr;
    curl_slist* HeaderList = nullptr;
    curl_slist* ConnectToList = nullptr;
    // Shared with the request, so the bytes being uploaded stay alive after Send has returned or
    // thrown.
    std::shared_ptr<HttpContent> Content;
    std::size_t UploadOffset = 0;
    bool UploadCompleted = false;
    bool Decompress = true;
    bool FollowRedirects = true;
    HttpPhaseSink Phases;
    // libcurl writes its message here while the transfer runs, so the array has to live as long as
    // Easy.
    char ErrorBuffer[CURL_ERROR_SIZE] = {};

    std::mutex Mutex;
    // The _any variant is needed for its wait that takes a stop_token: a stop request then wakes
    // the waiter without a notify from this code.
    std::condition_variable_any Changed;
    // Lines of the header block now arriving. They move to Headers only when the block turns out
    // to be the final answer's.
    HttpHeaders PendingHeaders;
    HttpHeaders Headers;
    int Status = 0;
    HttpVersion Version;
    std::string EffectiveUrl;
    // Once this is set, OnHeader no longer writes Status, Version, Headers or EffectiveUrl, which
    // is what lets Send copy them after releasing the mutex.
    bool HeadersDone = false;
    bool Done = false;
    // Has a meaning only once Done is set.
    CURLcode Result = CURLE_OK;
    HttpVersion Negotiated;  // HTTP/2 once TLS agreed on it
    ReceiveBuffer Buffer;
    // Set by OnWrite when it refuses a block and cleared by the reader when it posts the resume,
    // both under Mutex, so one pause leads to one resume.
    bool Paused = false;
    // Body bytes arrived that the reader has not been woken for; the event thread wakes it
    // once per round rather than once per received block.
    bool DataPending = false;
    // Atomic because the callbacks test it without taking Mutex, while the sender, the body stream
    // or the lane may set it.
    std::atomic<bool> Abandoned{false};

    // The easy handle goes first: libcurl keeps pointers to the two lists instead of copying them.
    ~Transfer() {
        if (Easy != nullptr) {
            curl_easy_cleanup(Easy);
        }
        curl_slist_free_all(HeaderList);
        curl_slist_free_all(ConnectToList);
    }

    void RaisePhase(HttpRequestPhase phase) const {
        if (Phases) {
            Phases(phase);
        }
    }

    // Runs when the handle is off the multi handle or was never added, so no callback follows it.
    // It wakes a sender still waiting for headers as well as a reader waiting for body bytes.
    void Complete(CURLcode result) {
        std::lock_guard lock(Mutex);
        Done = true;
        Result = result;
        // libcurl's own message is kept when there is one; the generic text for the code fills in
        // otherwise.
        if (ErrorBuffer[0] == '\0') {
            std::strncpy(ErrorBuffer, curl_easy_strerror(result), CURL_ERROR_SIZE - 1);
        }
        Changed.notify_all();
    }

    // Called for one header line at a time, including the blank line that ends a block. A transfer
    // can bring several blocks, such as a 103, then a 302, then a 200: each status line starts
    // PendingHeaders afresh, and only the last block is published. Returning anything but length
    // would make libcurl fail the transfer.
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        std::unique_lock lock(transfer.Mutex);
        if (transfer.HeadersDone) {
            return length;  // trailers
        }
        if (line.starts_with("HTTP/")) {
            transfer.PendingHeaders = HttpHeaders();
            return length;
        }
        if (!Trim(line).empty()) {
            transfer.PendingHeaders.AddLine(line);
            return length;
        }
        // Only the blank line gets this far, so the block is complete and its status decides
        // whether it is the answer.
        long status = 0;
        curl_easy_getinfo(transfer.Easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer such as 100 or 103 comes before the real one, so its headers are
        // dropped and the wait goes on.
        if (status >= 100 && status < 200) {
            transfer.PendingHeaders = HttpHeaders();
            return length;
        }
        // libcurl follows any 3xx that names a Location (its redirect URL is only reported when
        // it does not follow), so the same test tells an answer it will replace.
        const auto location = transfer.PendingHeaders.Get("Location");
        if (transfer.FollowRedirects && status >= 300 && status < 400 && location && !location->empty()) {
            transfer.PendingHeaders = HttpHeaders();
            // The mutex is released before the sink is called, so whatever the sink does cannot
            // hold up or deadlock a thread that needs this transfer.
            lock.unlock();
            transfer.RaisePhase(HttpRequestPhase::Redirect);
            return length;
        }
        transfer.Status = static_cast<int>(status);
        long version = 0;
        curl_easy_getinfo(transfer.Easy, CURLINFO_HTTP_VERSION, &version);
        transfer.Version = VersionOf(version);
        char* effective = nullptr;
        curl_easy_getinfo(transfer.Easy, CURLINFO_EFFECTIVE_URL, &effective);
        transfer.EffectiveUrl = effective != nullptr ? effective : "";
        transfer.Headers = std::move(transfer.PendingHeaders);
        if (transfer.Decompress) {
            // The body comes decoded: its encoded length says nothing about what the reader gets.
            const auto encoding = transfer.Headers.Get("Content-Encoding");
            if (encoding && IsDecodedEncoding(*encoding)) {
                transfer.Headers.Remove("Content-Length");
            }
        }
        // An unknown length leaves this at or below zero, and the buffer then grows as data comes
        // in. An announced 300 bytes reserve 300, and 50 MB reserve only MaxBuffered.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0) {
            // Sized once by the announced length (a hint, within the cap) rather than regrown, and
            // copied again, as the body arrives.
            transfer.Buffer.Reserve(static_cast<std::size_t>(
                std::min<curl_off_t>(announced, static_cast<curl_off_t>(MaxBuffered))));
        }
        transfer.HeadersDone = true;
        transfer.Changed.notify_all();
        lock.unlock();
        transfer.RaisePhase(HttpRequestPhase::ResponseHeadersStop);
        return length;
    }

    // Returning 0 for a block makes libcurl fail the transfer, which is how an abandoned one
    // refuses its data. With the pause code libcurl keeps the block and delivers it again after
    // the resume, so nothing is lost.
    static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        if (transfer.Abandoned) {
            return 0;
        }
        std::lock_guard lock(transfer.Mutex);
        // The test comes before the append, so the buffer can pass the cap by one block: with
        // 1,048,575 bytes unread a block of 16,384 is still taken, and the next one pauses the
        // transfer.
        if (transfer.Buffer.Unread() >= MaxBuffered) {
            transfer.Paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        transfer.Buffer.Append({data, length});
        // The reader is not notified here; Settle does it for all the blocks of the round
        // together.
        transfer.DataPending = true;
        return length;
    }

    // Hands libcurl the next piece of the body. A body of 10,000 bytes read through a 4,096-byte
    // buffer goes out as 4,096, 4,096 and 1,808, with OnWriteStarted before the first piece and
    // OnWriteCompleted after the last. An empty body raises neither.
    static size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::string& body = transfer.Content->Body();
        if (transfer.UploadOffset == 0 && !body.empty()) {
            transfer.Content->OnWriteStarted();
        }
        const std::size_t length = std::min(size * count, body.size() - transfer.UploadOffset);
        std::memcpy(buffer, body.data() + transfer.UploadOffset, length);
        transfer.UploadOffset += length;
        // The flag keeps a further call at the end of the body, which copies nothing, from
        // reporting completion twice.
        if (transfer.UploadOffset == body.size() && !transfer.UploadCompleted && !body.empty()) {
            transfer.UploadCompleted = true;
            transfer.Content->OnWriteCompleted();
        }
        return length;
    }

    // The stack sends the body again after a redirect that keeps the method, or when a kept-alive
    // connection turned out closed: it starts over from the offset it asks for.
    static int OnSeek(void* self, curl_off_t offset, int origin) {
        auto& transfer = *static_cast<Transfer*>(self);
        // Only absolute offsets inside the body are accepted. An offset equal to its size is valid
        // and leaves nothing to send.
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::size_t>(offset) > transfer.Content->Body().size()) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        transfer.UploadOffset = static_cast<std::size_t>(offset);
        // A body that is sent again reports its completion again.
        transfer.UploadCompleted = false;
        return CURL_SEEKFUNC_OK;
    }

    // libcurl calls this when the connection is ready, new or reused, and before the request is
    // written to it. That makes it the point where the TLS result is known and the request headers
    // are about to start.
    static int OnPrerequest(void* self, char*, char*, int, int) {
        auto& transfer = *static_cast<Transfer*>(self);
        // Whether TLS agreed on HTTP/2: a connection that then breaks before any answer had
        // a failed HTTP/2 set-up.
        curl_tlssessioninfo* session = nullptr;
        if (curl_easy_getinfo(transfer.Easy, CURLINFO_TLS_SSL_PTR, &session) == CURLE_OK &&
            session != nullptr && session->backend == CURLSSLBACKEND_OPENSSL &&
            session->internals != nullptr) {
            const unsigned char* protocol = nullptr;
            unsigned int length = 0;
            // The ALPN name is not null-terminated and is absent when nothing was agreed, so the
            // length is checked before its two bytes are read.
            SSL_get0_alpn_selected(static_cast<SSL*>(session->internals), &protocol, &length);
            if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') {
                std::lock_guard lock(transfer.Mutex);
                transfer.Negotiated = HttpVersion::Http2();
            }
        }
        transfer.RaisePhase(HttpRequestPhase::RequestHeadersStart);
        // Any other return value would abort the request.
        return CURL_PREREQFUNC_OK;
    }

    // A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
    // while no body bytes arrive, so an abandoned transfer does not depend on OnWrite to end.
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->Abandoned ? 1 : 0;
    }
};

// One multi handle of a handler, with its connections, driven by one of the event loops:
// adds, pauses and removes the handler's transfers on commands posted to that loop. Commands
// hold the lane by pointer: the lane detaches itself by a command of its own, after them.
struct CurlHttpHandler::Lane final : CurlEventLoop::Multi {
    // Shared ownership keeps the loop in existence until the lane's destructor has posted its last
    // command to it.
    std::shared_ptr<CurlEventLoop> Loop;
    // These references keep the transfers alive while libcurl holds raw pointers to them as
    // callback data.
    std::map<CURL*, std::shared_ptr<Transfer>> Active;  // on the loop's thread

    explicit Lane(std::shared_ptr<CurlEventLoop> loop) : Loop(std::move(loop)) {}

    // A lane attached to loop; HttpRequestError when the loop has stopped.
    static std::shared_ptr<Lane> Start(std::shared_ptr<CurlEventLoop> loop) {
        auto lane = std::make_shared<Lane>(std::move(loop));
        Lane* attached = lane.get();
        // The multi handle is attached on the loop's thread, ahead of any Add, because the lane is
        // not handed out until this command has been queued.
        if (!attached->Loop->Post([attached] { attached->Loop->Attach(*attached); })) {
            throw HttpRequestError("The HTTP handler has stopped.", HttpRequestErrorKind::Unknown);
        }
        return lane;
    }

    // Ends the transfers still running and detaches from the loop before the handle goes.
    ~Lane() override {
        // On the loop's own thread a posted command could not run until this destructor returned,
        // so waiting for it would block forever.
        if (Loop->OnLoopThread()) {
            Stop();
            return;
        }
        // The command uses both this promise and the lane itself, so the destructor may not return
        // before it has run. set_value comes last for that reason: the waiter may free both as
        // soon as it wakes. If the loop refuses the command, there is nothing to wait for.
        std::promise<void> stopped;
        if (Loop->Post([this, &stopped] {
                Stop();
                stopped.set_value();
            })) {
            stopped.get_future().wait();
        }
    }

    // Takes a transfer that ends unfinished off the multi handle. One paused behind a full buffer
    // is resumed first with its writes refused: libcurl 7.88 keeps what arrives meanwhile for a
    // paused HTTP/2 stream in a buffer that removing the handle does not free, while resuming
    // hands that buffer to the write callback and frees it. Resuming a running one does nothing.
    void Drop(CURL* easy, Transfer& transfer) {
        // Has to be set before the resume, which may call OnWrite straight away; OnWrite then
        // returns 0 instead of buffering or pausing again.
        transfer.Abandoned = true;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        curl_multi_remove_handle(Handle(), easy);
    }

    // Runs on the loop's thread. Each remaining transfer is completed as cancelled, since a sender
    // or reader still waiting on it would otherwise not wake. The handles come off the multi
    // handle before the lane detaches.
    void Stop() {
        for (auto& [easy, transfer] : Active) {
            Drop(easy, *transfer);
            transfer->Complete(CURLE_ABORTED_BY_CALLBACK);
        }
        Active.clear();
        Loop->Detach(*this);
    }

    void Add(const std::shared_ptr<Transfer>& transfer) {
        // The sender may have been cancelled between posting this command and its turn on the
        // loop, in which case the handle never enters the multi handle.
        if (transfer->Abandoned) {
            transfer->Complete(CURLE_ABORTED_BY_CALLBACK);
            return;
        }
        const CURLMcode added = curl_multi_add_handle(Handle(), transfer->Easy);
        if (added != CURLM_OK) {
            // Send turns this code into a general HttpRequestError through the default case of
            // ThrowTransferFailure.
            transfer->Complete(CURLE_FAILED_INIT);
            return;
        }
        Active.emplace(transfer->Easy, transfer);
    }

    // Cancels a transfer that is still running. One that has already ended was taken out of Active
    // by Settle, so the lookup finds no entry for it.
    void Remove(CURL* easy) {
        const auto found = Active.find(easy);
        if (found != Active.end()) {
            Drop(easy, *found->second);
            // Moved out of the map first, so that erasing the entry cannot destroy the transfer
            // while Complete still uses its mutex.
            auto transfer = std::move(found->second);
            Active.erase(found);
            transfer->Complete(CURLE_ABORTED_BY_CALLBACK);
        }
    }

    // First wakes the readers whose transfers received data, then collects the transfers that
    // libcurl reports as finished. A body's last bytes are already in the buffer by the time Done
    // is set.
    void Settle() override {
        for (auto& [easy, transfer] : Active) {
            std::lock_guard lock(transfer->Mutex);
            if (transfer->DataPending) {
                transfer->DataPending = false;
                transfer->Changed.notify_all();
            }
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(Handle(), &queued)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // Both values are copied before the handle is removed, because removing it invalidates
            // the message they come from.
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(Handle(), easy);
            const auto found = Active.find(easy);
            if (found != Active.end()) {
                auto transfer = std::move(found->second);
                Active.erase(found);
                transfer->Complete(result);
            }
        }
    }
};

namespace {

// The generic text stands alone when the buffer is empty or repeats it. Otherwise both are joined,
// as in "Timeout was reached: Connection timed out after 5000 ms".
std::string DetailOf(CURLcode code, const char* errorBuffer) {
    const std::string detail = errorBuffer != nullptr && errorBuffer[0] != '\0' ? errorBuffer : "";
    const std::string text = curl_easy_strerror(code);
    return detail.empty() || detail == text ? text : text + ": " + BoundForMessage(detail);
}

// The launcher's failure for a transfer that ended with an error, before or after the
// response headers.
[[noreturn]] void ThrowTransferFailure(CURLcode code, const char* errorBuffer, bool headersReceived) {
    const std::string detail = DetailOf(code, errorBuffer);
    // Send passes headersReceived as false and the body stream passes true. The same code can
    // therefore give different types: CURLE_RECV_ERROR is an HttpRequestError before the headers
    // and an HttpIoError while the body is read.
    switch (code) {
        // Stop, Remove and a non-zero OnProgress all end a transfer with this code, so a cancelled
        // transfer surfaces as CancelledError and not as a network failure.
        case CURLE_ABORTED_BY_CALLBACK:
            throw CancelledError();
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throw HttpRequestError("No such host is known. (" + detail + ")",
                                   HttpRequestErrorKind::NameResolution, 11001);
        case CURLE_COULDNT_CONNECT:
            throw HttpRequestError("The connection could not be made. (" + detail + ")",
                                   HttpRequestErrorKind::Connection, 10061);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            throw HttpRequestError("The SSL connection could not be established. (" + detail + ")",
                                   HttpRequestErrorKind::SecureConnection);
        // libcurl uses one code for the connect limit and the whole-transfer limit. Before the
        // headers it becomes a connection failure that carries a TimeoutError with it; afterwards
        // it is a TimeoutError of its own.
        case CURLE_OPERATION_TIMEDOUT:
            if (!headersReceived) {
                throw HttpRequestError("The connection attempt timed out. (" + detail + ")",
                                       HttpRequestErrorKind::Connection, 10060,
                                       std::make_exception_ptr(TimeoutError(detail)));
            }
            throw TimeoutError("The transfer did not finish in time. (" + detail + ")");
        case CURLE_HTTP2:
            if (!headersReceived) {
                throw HttpIoError("The HTTP/2 handshake with the server failed. (" + detail + ")",
                                  HttpRequestErrorKind::InvalidResponse);
            }
            throw HttpIoError("The HTTP/2 connection broke. (" + detail + ")",
                              HttpRequestErrorKind::ResponseEnded);
        case CURLE_HTTP2_STREAM:
            throw HttpIoError("The HTTP/2 stream was reset. (" + detail + ")",
                              HttpRequestErrorKind::HttpProtocol);
        case CURLE_BAD_CONTENT_ENCODING:
            throw InvalidDataError("The response body could not be decoded. (" + detail + ")");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_RANGE_ERROR:
            throw HttpRequestError("The server's response was not valid. (" + detail + ")",
                                   HttpRequestErrorKind::InvalidResponse);
        case CURLE_URL_MALFORMAT:
            throw ArgumentError("The request URL is not valid. (" + detail + ")", "url");
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            if (headersReceived) {
                throw HttpIoError("The response ended prematurely. (" + detail + ")",
                                  HttpRequestErrorKind::ResponseEnded, 10054);
            }
            throw HttpRequestError("The response ended prematurely. (" + detail + ")",
                                   HttpRequestErrorKind::ResponseEnded, 10054);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            if (headersReceived) {
                throw HttpIoError("The connection was reset while the response was read. (" + detail + ")",
                                  HttpRequestErrorKind::ResponseEnded, 10054);
            }
            throw HttpRequestError("The connection broke while the request was sent. (" + detail + ")",
                                   HttpRequestErrorKind::Connection, 10054);
        // Codes without a case of their own, such as the CURLE_FAILED_INIT set by Add, keep their
        // libcurl text in the message.
        default:
            if (headersReceived) {
                throw HttpIoError("The response body could not be read. (" + detail + ")",
                                  HttpRequestErrorKind::Unknown);
            }
            throw HttpRequestError("An error occurred while sending the request. (" + detail + ")",
                                   HttpRequestErrorKind::Unknown);
    }
}

// The body of one response, pulled from the transfer's buffer.
class CurlBodyStream final : public IHttpBodyStream {
public:
    CurlBodyStream(std::shared_ptr<CurlHttpHandler::Lane> lane,
                   std::shared_ptr<CurlHttpHandler::Transfer> transfer)
        : lane_(std::move(lane)), transfer_(std::move(transfer)) {}

    // Dropping the body before its end cancels the rest. The flag stops the callbacks at once, and
    // the posted command takes the handle off its multi handle. The raw lane pointer holds until
    // then, because lane_ is released only after the command is queued and the lane stops by a
    // later one.
    ~CurlBodyStream() override {
        transfer_->Abandoned = true;
        CURL* easy = transfer_->Easy;
        CurlHttpHandler::Lane* lane = lane_.get();
        lane_->Loop->Post([lane, easy] { lane->Remove(easy); });
    }

    std::size_t Read(std::span<char> buffer, std::stop_token token) override {
        return Take(buffer.size(), token,
                    [&](const char* bytes, std::size_t count) { std::memcpy(buffer.data(), bytes, count); });
    }

    // Appends straight from the transfer's buffer, which spares the caller from growing and
    // zero-filling the vector before a Read.
    std::size_t ReadAppend(std::vector<std::uint8_t>& out, std::size_t limit,
                           std::stop_token token) override {
        return Take(limit, token, [&](const char* bytes, std::size_t count) {
            const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
            out.insert(out.end(), first, first + count);
        });
    }

private:
    // Hands up to limit buffered bytes to copy, waiting for some or for the end of the body.
    template <typename Copy>
    std::size_t Take(std::size_t limit, const std::stop_token& token, Copy&& copy) {
        // Here 0 does not mean the end of the body, and the call neither waits nor looks at the
        // token.
        if (limit == 0) {
            return 0;
        }
        auto& transfer = *transfer_;
        std::unique_lock lock(transfer.Mutex);
        // The wait gives false only when a stop was requested and there is still nothing to hand
        // out. Bytes already buffered are delivered even if the token has been stopped.
        if (!transfer.Changed.wait(lock, token,
                                   [&] { return transfer.Buffer.Unread() > 0 || transfer.Done; })) {
            throw CancelledError();
        }
        // Buffered bytes come before the result, so the reader gets everything that arrived ahead
        // of a failure and meets the error on a later call.
        if (transfer.Buffer.Unread() > 0) {
            const std::span<const char> front = transfer.Buffer.Front(limit);
            copy(front.data(), front.size());
            transfer.Buffer.Take(front.size());
            // Waiting until less than half the cap is left avoids a pause and resume around every
            // read. From 1,048,576 unread bytes in reads of 65,536, the eighth leaves exactly half
            // and the ninth, leaving 458,752, resumes.
            if (transfer.Paused && transfer.Buffer.Unread() < MaxBuffered / 2) {
                transfer.Paused = false;
                CURL* easy = transfer.Easy;
                // Holds the transfer until the command has run; without it the easy handle could
                // be freed while the resume is still queued.
                auto keep = transfer_;
                lane_->Loop->Post([easy, keep] { curl_easy_pause(easy, CURLPAUSE_CONT); });
            }
            return front.size();
        }
        if (transfer.Result == CURLE_OK) {
            return 0;
        }
        // A body stream exists only after the headers arrived, hence the true.
        ThrowTransferFailure(transfer.Result, transfer.ErrorBuffer, true);
    }

    std::shared_ptr<CurlHttpHandler::Lane> lane_;
    std::shared_ptr<CurlHttpHandler::Transfer> transfer_;
};

}  // namespace

namespace {

// An explicit count is capped, so 9 becomes MaxThreads; 0 or a negative one gives the default. The
// result is at least 1.
int EventThreadsFor(const CurlHandlerOptions& options) {
    if (options.EventThreads > 0) {
        return std::min(options.EventThreads, CurlEventLoops::MaxThreads);
    }
    return CurlEventLoops::DefaultThreads();
}

}  // namespace

// The first variable with a non-empty value wins, so CURL_CA_BUNDLE goes before SSL_CERT_FILE. An
// empty path means neither was set. The lookup is passed in, so the values need not come from the
// real environment.
std::filesystem::path CaBundleFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        const char* value = lookup(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

CurlHttpHandler::CurlHttpHandler(CurlHandlerOptions options) : options_(std::move(options)) {
    // Brings up libcurl's global state before this handler makes any handle.
    CurlShare::Instance();
    if (!options_.EventLoops) {
        options_.EventLoops = std::make_shared<CurlEventLoops>(EventThreadsFor(options_));
    }
    place_ = options_.EventLoops->NextPlace();
    // No more lanes than there are loops: options asking for 4 over a set of 2 give 2. Both counts
    // are at least 1, which LaneFor relies on when it divides by the number of lanes. The slots
    // stay empty until a request needs them.
    lanes_.resize(static_cast<std::size_t>(std::min(EventThreadsFor(options_), options_.EventLoops->Size())));
}

CurlHttpHandler::~CurlHttpHandler() = default;

// Requests for HTTP/2 and up take the lanes in turn, while all HTTP/1.x requests share one lane
// and so one connection cache. With place_ 3, two lanes and four loops, the lanes land on loops 3
// and 0, and the HTTP/1.x lane on loop 1.
std::shared_ptr<CurlHttpHandler::Lane> CurlHttpHandler::LaneFor(const HttpRequest& request) {
    const bool http1 = request.Version.Major < 2;
    std::lock_guard lock(lanesMutex_);
    // The HTTP/1.x lane comes after the others, on the next loop.
    const std::size_t index = http1 ? lanes_.size() : nextLane_++ % lanes_.size();
    std::shared_ptr<Lane>& lane = http1 ? http1Lane_ : lanes_[index];
    if (!lane) {
        // If Start throws, the slot stays empty and a later request that lands on it tries again.
        lane = Lane::Start(options_.EventLoops->At(place_ + index));
    }
    return lane;
}

std::unique_ptr<HttpResponse> CurlHttpHandler::Send(HttpRequest& request, std::stop_token token) {
    ThrowIfStopRequested(token);
    auto transfer = std::make_shared<Transfer>();
    // From here on the transfer owns the handle and both lists, so each throw below releases them
    // through its destructor.
    transfer->Easy = curl_easy_init();
    if (transfer->Easy == nullptr) {
        throw HttpRequestError("The HTTP stack could not start a transfer.", HttpRequestErrorKind::Unknown);
    }
    CURL* easy = transfer->Easy;
    transfer->Content = request.Content;
    // A caller that names its own Accept-Encoding gets the body as it was sent, with
    // Content-Length left in the headers.
    transfer->Decompress = options_.AutomaticDecompression && !request.Headers.Contains("Accept-Encoding");
    transfer->FollowRedirects = options_.MaxRedirects > 0;

    curl_easy_setopt(easy, CURLOPT_URL, request.Url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would not work in a process with
    // many threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, CurlShare::Instance().Handle());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->ErrorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    // libcurl stores these as plain pointers. They stay valid because the posted command, and
    // after it the lane's Active map, hold the transfer.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::OnPrerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    // libcurl calls OnProgress only with this switched off, and cancelling a silent transfer
    // depends on that.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Zero leaves libcurl's own limit in force, here and for the connection lifetime below.
    if (options_.ConnectionIdleTimeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options_.ConnectionIdleTimeout.count()));
    }
    if (options_.ConnectionLifetime.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_MAXLIFETIME_CONN,
                         static_cast<long>(options_.ConnectionLifetime.count()));
    }
    // A proxy's answer to CONNECT is not the server's: only the server's headers are the response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CurlVersionFor(request));
    if (transfer->FollowRedirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.MaxRedirects));
        // Never from a secure origin down to plain HTTP.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                         request.Url.starts_with("https:") ? "https" : "http,https");
    }
    if (transfer->Decompress) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    }
    if (options_.ConnectTimeout > std::chrono::milliseconds::zero()) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    }
    if (options_.TransferTimeout > std::chrono::milliseconds::zero()) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.TransferTimeout.count()));
    }
    // An extra CA file takes precedence over CaBundle and is used along with the system's
    // certificate directory. With neither set, libcurl's built-in defaults apply.
    if (!options_.ExtraCaFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ExtraCaFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, "/etc/ssl/certs");
    } else if (!options_.CaBundle.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.CaBundle.c_str());
    }
    curl_slist* connectTo = nullptr;
    for (const auto& entry : options_.ConnectTo) {
        connectTo = curl_slist_append(connectTo, entry.c_str());
    }
    // libcurl does not copy the list, so the transfer keeps it until the easy handle has been
    // cleaned up.
    transfer->ConnectToList = connectTo;
    if (connectTo != nullptr) {
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    }

    const std::string method = request.Method;
    // A reference, so that each append updates the transfer's own list head and a later throw
    // still frees the list.
    curl_slist*& headers = transfer->HeaderList;
    auto addHeader = [&headers](const std::string& name, const std::string& value) {
        // libcurl reads "Name:" as an order to leave the header out, and "Name;" as a header to
        // send with no value. An empty value therefore needs the semicolon.
        headers =
            curl_slist_append(headers, value.empty() ? (name + ";").c_str() : (name + ": " + value).c_str());
    };
    for (const auto& [name, value] : request.Headers) {
        addHeader(name, value);
    }
    // NOBODY keeps libcurl from waiting for a body that a HEAD answer does not bring, even when it
    // announces a length. Content set on a HEAD request is not sent.
    if (EqualsIgnoringAsciiCase(method, "HEAD")) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.Content) {
        for (const auto& [name, value] : request.Content->Headers) {
            addHeader(name, value);
        }
        if (!request.Content->Headers.Contains("Content-Type")) {
            // Without this libcurl would add a form content type of its own to a POST; a name with
            // nothing after the colon suppresses it.
            headers = curl_slist_append(headers, "Content-Type:");
        }
        // Suppresses the Expect: 100-continue that libcurl adds to larger HTTP/1.1 uploads, and
        // with it the pause for the server's go-ahead.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.Content->Body().size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::OnRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, transfer.get());
        // POST mode makes libcurl send a body; for PUT, PATCH and the like only the method's name
        // is replaced.
        if (method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Set once the list is complete, since an append to an empty list changes the head that
    // libcurl would have been given.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // Has to be in place before the Post below, after which the event thread may call the sink at
    // any moment.
    transfer->Phases = HttpRequestPhases::SinkOf(request);
    // This reference later moves into the body stream, so the lane and its connections outlast the
    // handler while a body is still being read.
    const std::shared_ptr<Lane> owner = LaneFor(request);
    Lane* lane = owner.get();
    CurlEventLoop& loop = *lane->Loop;
    if (!loop.Post([lane, transfer] { lane->Add(transfer); })) {
        throw HttpRequestError("The HTTP handler has stopped.", HttpRequestErrorKind::Unknown);
    }
    {
        std::unique_lock lock(transfer->Mutex);
        // Returns at the headers, not at the end of the body, which goes on filling the buffer
        // meanwhile.
        const bool ready =
            transfer->Changed.wait(lock, token, [&] { return transfer->HeadersDone || transfer->Done; });
        if (!ready) {
            lock.unlock();
            // Send does not wait for the cancellation to finish: the flag makes the callbacks
            // refuse further work, and the lane's reference keeps the transfer alive until Remove
            // has run.
            transfer->Abandoned = true;
            loop.Post([lane, easy] { lane->Remove(easy); });
            throw CancelledError();
        }
        // A transfer that failed after its headers is still returned as a response; its error
        // appears when the body is read.
        if (!transfer->HeadersDone) {
            // A transfer that ended without an error but also without headers has no response to
            // give, so it is treated as an empty reply.
            const CURLcode code = transfer->Result == CURLE_OK ? CURLE_GOT_NOTHING : transfer->Result;
            // An HTTP/2 connection that broke before any answer: its set-up failed, which a
            // caller may repeat over HTTP/1.1.
            if (transfer->Negotiated.Major == 2 &&
                (code == CURLE_HTTP2 || code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR)) {
                throw HttpIoError("The HTTP/2 handshake with the server failed. (" +
                                      DetailOf(code, transfer->ErrorBuffer) + ")",
                                  HttpRequestErrorKind::InvalidResponse);
            }
            ThrowTransferFailure(code, transfer->ErrorBuffer, false);
        }
    }
    auto response = std::make_unique<HttpResponse>();
    response->Status = transfer->Status;
    response->Version = transfer->Version;
    response->Headers = transfer->Headers;
    response->RequestMethod = method;
    // After redirects this is the address that finally answered, not the one asked for.
    response->RequestUrl = transfer->EffectiveUrl.empty() ? request.Url : transfer->EffectiveUrl;
    // The stream now holds the lane and the transfer, so destroying the response ends a download
    // that is still running.
    response->Body = std::make_unique<CurlBodyStream>(owner, transfer);
    return response;
}

}  // namespace QuendaLauncher
