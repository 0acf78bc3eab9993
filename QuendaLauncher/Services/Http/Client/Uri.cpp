/*
 * Takes an absolute URL apart with libcurl's URL parser and puts the pieces together again. Parse
 * brings some pieces into a fixed form (scheme in lower case, IPv6 host without brackets, a path
 * that is never empty), and IsDefaultPort and ToString count on it.
 */
#include "QuendaLauncher/Services/Http/Client/Uri.h"

#include <curl/curl.h>

#include <memory>

#include "QuendaLauncher/Base/Text.h"

namespace QuendaLauncher {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl allocates the text it hands out, so it is copied and then freed here. When the part is
// missing, value stays as it was.
bool GetPart(CURLU* url, CURLUPart part, std::string& value) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return false;
    }
    value = text;
    curl_free(text);
    return true;
}

}  // namespace

std::optional<Uri> Uri::Parse(std::string_view text) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    const std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME also lets through schemes that libcurl cannot transfer, so a caller
    // who wants only http or https has to test Scheme.
    if (owned.find_first_of(" \t\r\n") != std::string::npos ||
        curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    Uri uri;
    if (!GetPart(url.get(), CURLUPART_SCHEME, uri.Scheme) || !GetPart(url.get(), CURLUPART_HOST, uri.Host) ||
        uri.Host.empty()) {
        return std::nullopt;
    }
    uri.Scheme = ToLowerAscii(uri.Scheme);
    if (uri.Host.size() > 2 && uri.Host.front() == '[' && uri.Host.back() == ']') {
        uri.Host = uri.Host.substr(1, uri.Host.size() - 2);
    }
    std::string user;
    std::string password;
    const bool hasUser = GetPart(url.get(), CURLUPART_USER, user);
    const bool hasPassword = GetPart(url.get(), CURLUPART_PASSWORD, password);
    if (hasUser || hasPassword) {
        uri.UserInfo = hasPassword ? user + ":" + password : user;
        // An empty UserInfo means that there is none, so credentials that are present but empty
        // are kept as ":".
        if (uri.UserInfo.empty()) {
            uri.UserInfo = ":";
        }
    }
    GetPart(url.get(), CURLUPART_PORT, uri.Port);
    if (!GetPart(url.get(), CURLUPART_PATH, uri.Path) || uri.Path.empty()) {
        uri.Path = "/";
    }
    uri.HasQuery = GetPart(url.get(), CURLUPART_QUERY, uri.Query);
    uri.HasFragment = GetPart(url.get(), CURLUPART_FRAGMENT, uri.Fragment);
    return uri;
}

bool Uri::IsDefaultPort() const {
    return Port.empty() || (Scheme == "https" && Port == "443") || (Scheme == "http" && Port == "80");
}

std::string Uri::ToString() const {
    std::string text = Scheme + "://";
    if (!UserInfo.empty()) {
        text += UserInfo + "@";
    }
    // A colon in the host marks an IPv6 address whose brackets Parse took off. They must come
    // back, or the port would run into the address: "::1" with port 80 becomes "[::1]:80".
    text += Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
    if (!Port.empty()) {
        text += ":" + Port;
    }
    text += Path;
    if (HasQuery) {
        text += "?" + Query;
    }
    if (HasFragment) {
        text += "#" + Fragment;
    }
    return text;
}

}  // namespace QuendaLauncher
