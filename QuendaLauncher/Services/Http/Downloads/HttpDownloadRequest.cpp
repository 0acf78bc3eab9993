/*
 * Sends download requests and reduces what is known about each one to tags that logs and failures
 * can carry. BuildTags supplies the five tags known before sending; Send and TagException add
 * protocol and status as they become known, and CopyTags puts the set on the failure being thrown.
 * A response comes from Send first and then goes to EnsureSuccess or GetString, whose failure tags
 * are rebuilt from the RequestUrl that Send fills in when the client left it empty. FindUrl and
 * ReplaceUrls work apart from this, on free text.
 */
#include "QuendaLauncher/Services/Http/Downloads/HttpDownloadRequest.h"

#include <fmt/format.h>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/Hashing.h"
#include "QuendaLauncher/Utils/Logger.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

namespace {

// Apart from the operation, the last path segment alone decides, so a directory called versions
// does not count. A path that ends in a slash, or a missing URI, leaves an empty name and gives
// payload.
std::string ResourceKind(const std::optional<Uri>& uri, std::string_view operation) {
    if (operation == "optional_feed") {
        return "optional_feed";
    }
    const std::string path = uri ? uri->Path : std::string();
    const std::string fileName = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    // The order matters when several words occur: version_manifest.json is a manifest, not a
    // version, and the .json test below is not reached.
    for (const char* kind : {"manifest", "version", "index"}) {
        if (ContainsIgnoringAsciiCase(fileName, kind)) {
            return kind;
        }
    }
    if (EndsWithIgnoringAsciiCase(fileName, ".json")) {
        return "metadata";
    }
    return "payload";
}

void SetTag(HttpDownloadRequest::Tags& tags, std::string name, std::string value) {
    for (auto& [key, existing] : tags) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    tags.emplace_back(std::move(name), std::move(value));
}

void CopyTags(LauncherError& failure, const HttpDownloadRequest::Tags& tags) {
    for (const auto& [name, value] : tags) {
        failure.SetData(name, value);
    }
}

}  // namespace

std::optional<HttpDownloadRequest::UrlMatch> HttpDownloadRequest::FindUrl(std::string_view text,
                                                                          std::size_t from) {
    const auto endsUrl = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '<' ||
               c == '>' || c == '"' || c == '\'';
    };
    // Written as an addition because text.size() - 4 would wrap round for texts shorter than four
    // characters.
    for (std::size_t at = from; at + 4 <= text.size(); ++at) {
        if (!EqualsIgnoringAsciiCase(text.substr(at, 4), "http")) {
            continue;
        }
        std::size_t next = at + 4;
        if (next < text.size() && (text[next] == 's' || text[next] == 'S')) {
            ++next;
        }
        // At most, next equals text.size(), where substr yields an empty view instead of throwing.
        if (text.substr(next, 3) != "://") {
            continue;
        }
        std::size_t end = next + 3;
        while (end < text.size() && !endsUrl(text[end])) {
            ++end;
        }
        if (end > next + 3) {
            return UrlMatch{at, end - at};
        }
    }
    return std::nullopt;
}

std::string HttpDownloadRequest::ReplaceUrls(std::string_view text, std::string_view replacement) {
    std::string result;
    std::size_t copied = 0;
    // A match is at least eight characters long, so copied moves forward on each pass and the loop
    // ends. The replacement itself is not searched again, even if it holds a URL.
    while (const auto match = FindUrl(text, copied)) {
        result.append(text.substr(copied, match->Position - copied));
        result.append(replacement);
        copied = match->Position + match->Length;
    }
    result.append(text.substr(copied));
    return result;
}

HttpDownloadRequest::Tags HttpDownloadRequest::BuildTags(const std::optional<Uri>& uri,
                                                         std::string_view operation, int attempt) {
    Tags tags;
    tags.emplace_back("http_operation", std::string(operation));
    tags.emplace_back("http_resource", ResourceKind(uri, operation));
    // The host is lowercased before hashing, so its spelling in capitals gives the same tag; the
    // path below is hashed exactly as written. Without a URI the source is unknown and the path
    // hash is that of an empty string.
    tags.emplace_back("http_source",
                      uri ? "host_" + Sha256Hex(ToLowerAscii(uri->Host)).substr(0, 12) : "unknown");
    tags.emplace_back("http_path_sha256", Sha256Hex(uri ? uri->Path : std::string()));
    tags.emplace_back("http_attempt", std::to_string(attempt));
    return tags;
}

std::string HttpDownloadRequest::Format(const Tags& tags) {
    std::string text;
    for (const auto& [name, value] : tags) {
        if (!text.empty()) {
            text += ' ';
        }
        text += name + "=" + value;
    }
    return text;
}

std::string HttpDownloadRequest::Describe(std::string_view url, std::string_view operation, int attempt) {
    return Format(BuildTags(Uri::Parse(url), operation, attempt));
}

// A status such as 404 is logged and returned, not thrown, so the caller has to check it. The
// request passed in is changed: its version and policy are overwritten with the client's defaults.
std::unique_ptr<HttpResponse> HttpDownloadRequest::Send(HttpClient& client, HttpRequest& request,
                                                        std::string_view operation, int attempt,
                                                        std::stop_token token) {
    const auto uri = Uri::Parse(request.Url);
    Tags tags = BuildTags(uri, operation, attempt);
    request.Version = client.DefaultRequestVersion;
    request.VersionPolicy = client.DefaultVersionPolicy;
    // Follows the latest try, so a retry that fails is tagged with HTTP/1.1 and not with the
    // version first asked for.
    HttpVersion requested = request.Version;
    std::unique_ptr<HttpResponse> response;
    try {
        // Two nested blocks are needed: an exception from the retry leaves the inner handler and
        // is still tagged and logged by the outer ones.
        try {
            response = client.Send(request, token);
        } catch (const std::exception& failure) {
            if (token.stop_requested() || !EqualsIgnoringAsciiCase(request.Method, "GET") ||
                requested.Major <= 1 || !IsHttp2HandshakeFailure(failure)) {
                throw;
            }
            Logger::Warning("HTTP/2 handshake retry " + Describe(request.Url, operation, attempt) +
                            " http_protocol=1.1");
            HttpRequest retry;
            retry.Method = request.Method;
            retry.Url = request.Url;
            retry.Version = HttpVersion::Http11();
            // The exact policy keeps the retry from negotiating its way back to HTTP/2.
            retry.VersionPolicy = HttpVersionPolicy::RequestVersionExact;
            retry.Headers = request.Headers;
            requested = retry.Version;
            response = client.Send(retry, token);
            if (response->RequestUrl.empty()) {
                response->RequestUrl = retry.Url;
            }
        }
    } catch (LauncherError& failure) {
        SetTag(tags, "http_protocol", requested.ToString());
        // The failure is caught by reference, so the bare throw below passes on the same object
        // with its tags. No status exists yet at this point.
        CopyTags(failure, tags);
        Logger::Warning("HTTP send failed " + Format(tags) + " error_type=" + FailureTypeName(failure));
        throw;
    } catch (const std::exception& failure) {
        SetTag(tags, "http_protocol", requested.ToString());
        Logger::Warning("HTTP send failed " + Format(tags) + " error_type=" + FailureTypeName(failure));
        throw;
    }
    if (response->RequestUrl.empty()) {
        response->RequestUrl = request.Url;
    }
    SetTag(tags, "http_status", std::to_string(response->Status));
    // On success the tag holds the version the response reports, which may differ from the one
    // requested.
    SetTag(tags, "http_protocol", response->Version.ToString());
    // A 304 is the normal answer to a conditional request, so it is not worth a warning.
    if (!response->IsSuccessStatus() && response->Status != 304) {
        Logger::Warning("HTTP response " + Format(tags));
    }
    return response;
}

std::string HttpDownloadRequest::GetString(HttpClient& client, HttpResponse& response,
                                           std::string_view operation, int attempt, std::stop_token token,
                                           std::size_t maxBytes) {
    const RequestDeadline deadline(client.Timers(), token, client.Timeout);
    try {
        std::string text = response.ReadBody(deadline.Token(), maxBytes);
        // A UTF-8 byte order mark would otherwise reach parsers as three stray bytes before the
        // text.
        if (text.starts_with("\xEF\xBB\xBF")) {
            text.erase(0, 3);
        }
        return text;
    } catch (CancelledError& failure) {
        // The deadline's token stops for both the caller's cancellation and the time-out, and both
        // arrive as CancelledError. Expired tells them apart; a time-out is rethrown as a new
        // CancelledError with a TimeoutError as its cause.
        if (deadline.Expired()) {
            CancelledError timedOut(
                "The update service response timed out.",
                std::make_exception_ptr(TimeoutError("The update service response timed out.")));
            TagException(timedOut, response, operation, attempt);
            throw timedOut;
        }
        TagException(failure, response, operation, attempt);
        throw;
    } catch (LauncherError& failure) {
        TagException(failure, response, operation, attempt);
        throw;
    }
}

// A 304 fails here although Send does not warn about it, so callers that expect one must handle it
// first.
void HttpDownloadRequest::EnsureSuccess(const HttpResponse& response, std::string_view operation,
                                        int attempt) {
    if (response.IsSuccessStatus()) {
        return;
    }
    HttpError failure(fmt::format("Response status code does not indicate success: {}.", response.Status),
                      response.Status);
    TagException(failure, response, operation, attempt);
    throw failure;
}

void HttpDownloadRequest::TagException(LauncherError& failure, const HttpResponse& response,
                                       std::string_view operation, int attempt) {
    Tags tags = BuildTags(Uri::Parse(response.RequestUrl), operation, attempt);
    SetTag(tags, "http_status", std::to_string(response.Status));
    SetTag(tags, "http_protocol", response.Version.ToString());
    CopyTags(failure, tags);
}

// Looks at the whole chain before deciding, because a secure-connection failure in one link vetoes
// a handshake failure found in another. The handshake is recognised by its message text: if the
// wording loses "HTTP/2" or "handshake", Send no longer retries.
bool HttpDownloadRequest::IsHttp2HandshakeFailure(const std::exception& failure) {
    bool secure = false;
    bool handshake = false;
    ForEachInChain(failure, [&](const std::exception& link) {
        const auto* request = dynamic_cast<const HttpRequestError*>(&link);
        const auto* io = dynamic_cast<const HttpIoError*>(&link);
        if (request != nullptr && io == nullptr &&
            request->Kind() == HttpRequestErrorKind::SecureConnection) {
            secure = true;
        }
        if (io != nullptr && io->Kind() == HttpRequestErrorKind::InvalidResponse &&
            ContainsIgnoringAsciiCase(link.what(), "HTTP/2") &&
            ContainsIgnoringAsciiCase(link.what(), "handshake")) {
            handshake = true;
        }
    });
    return !secure && handshake;
}

}  // namespace QuendaLauncher
