/*
 * Keeps header fields in a plain list, turns a response into a length or a text, and puts a
 * deadline around the sending of a request. Lookups scan the header list from the front, so the
 * order of adding decides which of several fields of one name is found. HttpClient passes a
 * request to its handler, which returns once the headers are in; the body is then pulled from the
 * response's stream, by ReadBody or by the caller. The client's time-out is local to Send, so
 * reading the body needs a limit of its own.
 */
#include "QuendaLauncher/Services/Http/Client/HttpMessages.h"

#include <fmt/format.h>

#include <charconv>

#include "QuendaLauncher/Base/Failures.h"
#include "QuendaLauncher/Base/Text.h"
#include "QuendaLauncher/Utils/RequestDeadline.h"

namespace QuendaLauncher {

// Grows out by the full limit first, so that Read can write straight into its tail, then cuts it
// back to what arrived. With 10 bytes in out, a limit of 100 and 30 bytes read, the size goes from
// 10 to 110 to 40. Each call fills limit bytes with zeros before reading, so a very large limit
// costs time and memory even when little arrives.
std::size_t IHttpBodyStream::ReadAppend(std::vector<std::uint8_t>& out, std::size_t limit,
                                        std::stop_token token) {
    const std::size_t before = out.size();
    out.resize(before + limit);
    std::size_t count = 0;
    try {
        count = Read(std::span<char>(reinterpret_cast<char*>(out.data() + before), limit), std::move(token));
    } catch (...) {
        // A failed read leaves out at its old length; otherwise the caller would take the zero
        // filling for body bytes.
        out.resize(before);
        throw;
    }
    out.resize(before + count);
    return count;
}

// Remove has to come first, while name still holds its text: Add moves it away. The new field goes
// to the end of the list, not to the place of the one it replaces.
void HttpHeaders::Set(std::string name, std::string value) {
    Remove(name);
    Add(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
    std::erase_if(entries_, [name](const auto& entry) { return EqualsIgnoringAsciiCase(entry.first, name); });
}

// Splits at the first colon only, so a value may hold more of them: "Host: a:80" gives "Host" and
// "a:80". Fields that repeat a name are kept side by side.
bool HttpHeaders::AddLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    return true;
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (EqualsIgnoringAsciiCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t HttpHeaders::Count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& entry : entries_) {
        count += EqualsIgnoringAsciiCase(entry.first, name) ? 1 : 0;
    }
    return count;
}

std::optional<std::int64_t> HttpResponse::ContentLength() const {
    const auto text = Headers.Get("Content-Length");
    if (!text) {
        return std::nullopt;
    }
    const std::string_view trimmed = Trim(*text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // The number must fill the whole text: "12x" stops before the end, while an empty text or a
    // number too large for 64 bits sets error. Each counts as no declared length, as does a
    // negative number.
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// A response without a body stream gives the empty text. What was read before a failure is lost to
// the caller, because the text exists only in this call.
std::string HttpResponse::ReadBody(std::stop_token token, std::size_t maxBytes) {
    std::string body;
    if (!Body) {
        return body;
    }
    char buffer[65536];
    for (;;) {
        const std::size_t count = Body->Read(buffer, token);
        if (count == 0) {
            return body;
        }
        // Checked before appending, so the text never grows past maxBytes. With a limit of 100 and
        // 90 bytes held, 10 more still fit and 11 throw.
        if (body.size() + count > maxBytes) {
            throw InvalidDataError(fmt::format("The response body is longer than {} bytes.", maxBytes));
        }
        body.append(buffer, count);
    }
}

HttpClient::HttpClient(std::shared_ptr<IHttpHandler> handler, TimerQueue& timers)
    : handler_(std::move(handler)), timers_(timers) {}

// Only builds the request; the caller still has to pass it to Send. The content type belongs to
// the content's own headers, not to the request's.
HttpRequest HttpClient::JsonPost(std::string url, std::string body) const {
    HttpRequest request;
    request.Method = "POST";
    request.Url = std::move(url);
    request.Version = DefaultRequestVersion;
    request.VersionPolicy = DefaultVersionPolicy;
    request.Content = std::make_shared<HttpContent>(std::move(body));
    request.Content->Headers.Set("Content-Type", "application/json; charset=utf-8");
    return request;
}

// A negative Timeout, such as InfiniteTimeout, sends with the caller's token alone and starts no
// deadline.
std::unique_ptr<HttpResponse> HttpClient::Send(HttpRequest& request, std::stop_token token) {
    if (Timeout < std::chrono::milliseconds::zero()) {
        return handler_->Send(request, std::move(token));
    }
    const RequestDeadline deadline(timers_, token, Timeout);
    try {
        return handler_->Send(request, deadline.Token());
    } catch (const CancelledError&) {
        // A stop by the caller and an elapsed time-out both arrive as CancelledError, and only the
        // deadline can tell them apart. The time-out is thrown anew with a TimeoutError inside;
        // the caller's own stop goes on unchanged.
        if (deadline.Expired()) {
            throw CancelledError(
                fmt::format("The request was canceled due to the configured HttpClient.Timeout of {} seconds "
                            "elapsing.",
                            std::chrono::duration<double>(Timeout).count()),
                std::make_exception_ptr(TimeoutError("The operation was canceled because it timed out.")));
        }
        throw;
    }
}

std::string HttpStatusName(int status) {
    static constexpr std::pair<int, std::string_view> names[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "NonAuthoritativeInformation"},
        {204, "NoContent"},
        {205, "ResetContent"},
        {206, "PartialContent"},
        {300, "MultipleChoices"},
        {301, "MovedPermanently"},
        {302, "Found"},
        {303, "SeeOther"},
        {304, "NotModified"},
        {307, "TemporaryRedirect"},
        {308, "PermanentRedirect"},
        {400, "BadRequest"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "NotFound"},
        {405, "MethodNotAllowed"},
        {408, "RequestTimeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {412, "PreconditionFailed"},
        {413, "RequestEntityTooLarge"},
        {415, "UnsupportedMediaType"},
        {416, "RequestedRangeNotSatisfiable"},
        {422, "UnprocessableEntity"},
        {429, "TooManyRequests"},
        {500, "InternalServerError"},
        {501, "NotImplemented"},
        {502, "BadGateway"},
        {503, "ServiceUnavailable"},
        {504, "GatewayTimeout"},
    };
    for (const auto& [code, name] : names) {
        if (code == status) {
            return std::string(name);
        }
    }
    // A status outside the table is shown as its digits, so 418 gives "418".
    return std::to_string(status);
}

}  // namespace QuendaLauncher
