#pragma once
// How the download service sends and checks its requests: with the client's preferred
// version and one HTTP/1.1 retry of a GET whose HTTP/2 set-up failed; every request
// classified by tags that describe it without its URL (operation, kind of resource, hashes
// of host and path, attempt, status, protocol), attached to every failure and warning.

#include <array>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"
#include "QuendaLauncher/Services/Http/Client/Uri.h"

namespace QuendaLauncher {

class LauncherError;

class HttpDownloadRequest {
public:
    // Tag name and value, in the order they are written.
    using Tags = std::vector<std::pair<std::string, std::string>>;

    // The tag names that error reports copy from failures.
    static constexpr std::array<std::string_view, 7> TagNames = {
        "http_operation", "http_resource",    "http_source",  "http_status",
        "http_attempt",   "http_path_sha256", "http_protocol"};
    // URLs in report texts: "http(s)://" (any case) and what follows up to white space, <, >,
    // " or '. Matched by a linear scan rather than a backtracking engine, so text of any
    // length is safe (the standard library's regex recurses per character).
    static constexpr std::string_view UrlPatternText = R"(https?://[^\s<>"']+)";
    struct UrlMatch {
        std::size_t Position = 0;
        std::size_t Length = 0;
    };
    static std::optional<UrlMatch> FindUrl(std::string_view text, std::size_t from = 0);
    static std::string ReplaceUrls(std::string_view text, std::string_view replacement);

    static Tags BuildTags(const std::optional<Uri>& uri, std::string_view operation, int attempt);
    static std::string Describe(std::string_view url, std::string_view operation, int attempt);
    static std::string Format(const Tags& tags);

    // Returns at the response headers; the caller reads the body.
    static std::unique_ptr<HttpResponse> Send(HttpClient& client, HttpRequest& request,
                                              std::string_view operation, int attempt, std::stop_token token);
    // The most a text body may hold: a server's length header or a compressed body that
    // expands cannot make a read take more memory than this.
    static constexpr std::size_t DefaultMaxTextBytes = 256u * 1024 * 1024;

    // The body as text, read within the client's time-out; a body of more than maxBytes
    // (after decoding) fails with InvalidDataError.
    static std::string GetString(HttpClient& client, HttpResponse& response, std::string_view operation,
                                 int attempt, std::stop_token token,
                                 std::size_t maxBytes = DefaultMaxTextBytes);
    // Fails with the status unless it is 200 to 299.
    static void EnsureSuccess(const HttpResponse& response, std::string_view operation, int attempt);
    static void TagException(LauncherError& failure, const HttpResponse& response, std::string_view operation,
                             int attempt);
    static bool IsHttp2HandshakeFailure(const std::exception& failure);
};

}  // namespace QuendaLauncher
