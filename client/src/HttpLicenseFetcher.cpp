/*
 * Builds a LicenseFetcher that posts a license challenge over HTTP or HTTPS with libcurl and
 * returns the response body as the license. With WIDEVINE_CLIENT_HTTP defined, each call to the
 * fetcher runs post() on a fresh easy handle, collects the body through appendBody under a size
 * cap, and turns a failed transfer into kDisconnected and a non-2xx or empty answer into kRefused.
 * Without it, the fetcher fails every call with kRefused naming the URL.
 */
#include "LicenseFetcher.h"

#ifdef WIDEVINE_CLIENT_HTTP

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

namespace widevine {

namespace {

using Bytes = std::vector<uint8_t>;

// Licenses are a few kilobytes; a server sending more is not a license server.
constexpr size_t kMaxLicenseSize = 1 << 20;
// Limits the whole transfer, redirects included, not just the connect.
constexpr long kTimeoutSeconds = 30;

// The libcurl write callback: returning fewer bytes than it was given makes curl_easy_perform
// fail, which post() reports as kDisconnected. For example, with the body already 1 MiB minus 10
// bytes, a 20-byte chunk aborts the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Bytes*>(user);
    const size_t bytes = size * count;
    if (body->size() + bytes > kMaxLicenseSize) {
        return 0;  // aborts the transfer
    }
    body->insert(body->end(), data, data + bytes);
    return bytes;
}

// An error page as one short line of text: tags dropped, white space folded.
std::string plainText(const Bytes& body) {
    std::string text;
    bool inTag = false;
    // '<' enters a tag and '>' leaves it; both become a space so words on either side stay apart.
    // White space and unprintable bytes fold into one space, and never a leading one.
    for (uint8_t c : body) {
        if (c == '<' || c == '>') {
            inTag = c == '<';
            c = ' ';
        } else if (inTag) {
            continue;
        }
        if (std::isspace(c) || !std::isprint(c)) {
            if (!text.empty() && text.back() != ' ') {
                text += ' ';
            }
        } else {
            text += static_cast<char>(c);
        }
        // Caps the message at 300 characters.
        if (text.size() >= 300) {
            break;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

struct CurlFreer {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderFreer {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Result<Bytes> post(const std::string& url, const Bytes& challenge) {
    // The unique_ptrs free the handle and the header list on every return path.
    std::unique_ptr<CURL, CurlFreer> curl(curl_easy_init());
    std::unique_ptr<curl_slist, HeaderFreer> headers(
        curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
    if (!curl || !headers) {
        return {ClientError::kRefused, "cannot set up an HTTP request"};
    }
    Bytes body;
    // Zeroed so that an empty buffer means curl wrote no detail, and curl_easy_strerror's text is
    // used instead.
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only web servers, and no redirect to anything else.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The size is set explicitly, so a binary challenge holding zero bytes is sent whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, challenge.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(challenge.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) {
        return {ClientError::kDisconnected,
                "license request to " + url +
                    " failed: " + (error[0] != '\0' ? error : curl_easy_strerror(result))};
    }
    long status = 0;
    // Read only after a transfer that completed; any status outside 200 to 299 is a refusal, with
    // the page's text appended when it has any.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        const std::string text = plainText(body);
        return {ClientError::kRefused, "license server answered HTTP " + std::to_string(status) +
                                           (text.empty() ? "" : ": " + text)};
    }
    if (body.empty()) {
        return {ClientError::kRefused, "license server answered with an empty license"};
    }
    return body;
}

}  // namespace

// The URL is moved into the fetcher, and each call makes a new request.
LicenseFetcher httpLicenseFetcher(std::string url) {
    return [url = std::move(url)](const Bytes& challenge) { return post(url, challenge); };
}

}  // namespace widevine

#else

namespace widevine {

// The fallback without HTTP support: the fetcher ignores the challenge and refuses.
LicenseFetcher httpLicenseFetcher(std::string url) {
    return [url = std::move(url)](const std::vector<uint8_t>&) -> Result<std::vector<uint8_t> > {
        return {ClientError::kRefused,
                "this client library was built without HTTP: cannot reach " + url};
    };
}

}  // namespace widevine

#endif
