#pragma once
// Requests and responses of the launcher's HTTP layer. A response arrives when its headers
// are in; its body is a stream that the caller reads (and that may keep failing over).

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QuendaLauncher {

class TimerQueue;

struct HttpVersion {
    int Major = 1;
    int Minor = 1;
    std::string ToString() const { return std::to_string(Major) + "." + std::to_string(Minor); }
    friend bool operator==(const HttpVersion&, const HttpVersion&) = default;

    static constexpr HttpVersion Http11() { return {1, 1}; }
    static constexpr HttpVersion Http2() { return {2, 0}; }
};

// How strictly the requested version is held: OrLower lets HTTP/2 fall back to HTTP/1.1
// where the server offers nothing better.
enum class HttpVersionPolicy { RequestVersionOrLower, RequestVersionOrHigher, RequestVersionExact };

// Header fields in the order they were added; names compare without regard to case.
class HttpHeaders {
public:
    void Add(std::string name, std::string value) {
        entries_.emplace_back(std::move(name), std::move(value));
    }
    // Replaces every field of that name with one.
    void Set(std::string name, std::string value);
    void Remove(std::string_view name);
    bool Contains(std::string_view name) const { return Get(name).has_value(); }
    // The first field of that name.
    std::optional<std::string> Get(std::string_view name) const;
    std::size_t Count(std::string_view name) const;

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    bool Empty() const { return entries_.empty(); }

    // Adds the field of a received header line "Name: value" (name and value trimmed); false,
    // adding nothing, for a line without a colon.
    bool AddLine(std::string_view line);

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body held in memory. Writers below the client call the two notifications
// around writing it, which lets a watchdog pause while a large body goes out.
class HttpContent {
public:
    explicit HttpContent(std::string body = {}) : body_(std::move(body)) {}
    virtual ~HttpContent() = default;

    const std::string& Body() const { return body_; }
    HttpHeaders Headers;

    virtual void OnWriteStarted() {}
    virtual void OnWriteCompleted() {}

private:
    std::string body_;
};

// A response body, read in order by one reader at a time.
class IHttpBodyStream {
public:
    virtual ~IHttpBodyStream() = default;
    // Reads up to buffer.size() bytes; 0 only at the end of the body (or for an empty buffer).
    virtual std::size_t Read(std::span<char> buffer, std::stop_token token) = 0;
    // Reads up to limit bytes onto the end of out; 0 only at the end of the body (or for a limit
    // of 0). A stream that holds received bytes in memory appends them without a staging copy.
    virtual std::size_t ReadAppend(std::vector<std::uint8_t>& out, std::size_t limit, std::stop_token token);
};

struct HttpRequest {
    std::string Method = "GET";
    std::string Url;
    HttpVersion Version = HttpVersion::Http2();
    HttpVersionPolicy VersionPolicy = HttpVersionPolicy::RequestVersionOrLower;
    HttpHeaders Headers;
    std::shared_ptr<HttpContent> Content;
    // Values that layers of the stack hand each other with the request.
    std::map<std::string, std::any> Options;
};

struct HttpResponse {
    int Status = 0;
    HttpVersion Version;
    HttpHeaders Headers;
    // The request that got this response; its URL is where it ended, after redirects.
    std::string RequestMethod;
    std::string RequestUrl;
    std::unique_ptr<IHttpBodyStream> Body;

    bool IsSuccessStatus() const { return Status >= 200 && Status <= 299; }
    // The declared Content-Length, when it is a valid number.
    std::optional<std::int64_t> ContentLength() const;
    // Reads the rest of the body, failing once more than maxBytes arrive.
    std::string ReadBody(std::stop_token token, std::size_t maxBytes = std::size_t(-1));
};

// The sending half of the stack: returns as soon as the response headers are in.
class IHttpHandler {
public:
    virtual ~IHttpHandler() = default;
    virtual std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token) = 0;
};

// A handler with the defaults that requests take: the preferred version and a time-out
// for the response headers (the body has its own guards). Its time-outs run on the timers it
// is given (the composition root's), so on their clock; the timers outlive the client.
class HttpClient {
public:
    static constexpr std::chrono::milliseconds InfiniteTimeout{-1};

    HttpClient(std::shared_ptr<IHttpHandler> handler, TimerQueue& timers);

    HttpVersion DefaultRequestVersion = HttpVersion::Http2();
    HttpVersionPolicy DefaultVersionPolicy = HttpVersionPolicy::RequestVersionOrLower;
    std::chrono::milliseconds Timeout{100'000};

    // Sends the request as given (its version included); a response whose headers do not
    // arrive within Timeout fails as cancelled with a time-out inside.
    std::unique_ptr<HttpResponse> Send(HttpRequest& request, std::stop_token token);
    // A POST of a JSON body (UTF-8) to url with this client's default version.
    HttpRequest JsonPost(std::string url, std::string body) const;

    IHttpHandler& Handler() const { return *handler_; }
    // The timers of this client's time-outs; a body read within Timeout uses them too.
    TimerQueue& Timers() const { return timers_; }

private:
    std::shared_ptr<IHttpHandler> handler_;
    TimerQueue& timers_;
};

// The symbolic name of an HTTP status as logs and messages show it ("OK", "NotFound" …), the
// number where it has none.
std::string HttpStatusName(int status);

}  // namespace QuendaLauncher
