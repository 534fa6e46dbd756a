/*
 * Fetches a license over HTTP with libcurl. Each fetch builds a fresh easy handle, POSTs the
 * challenge bytes as application/octet-stream to the fixed URL, and collects the response body
 * through appendBody. Transport failures, non-200 statuses and empty bodies each become the
 * problem text; for a non-200 status, plainText squeezes the error page into a short line. Only a
 * 200 response with a non-empty body is handed back as the license.
 */
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

#include "tools/wvclient/LicenseSource.h"

namespace wvclient {

namespace {

// Licenses are a few kilobytes; a server sending more is not a license server.
constexpr size_t kMaxLicenseSize = 1 << 20;
constexpr long kTimeoutSeconds = 30;

// This is libcurl's write callback. Returning fewer bytes than it was given makes
// curl_easy_perform fail, so a body over 1 MiB ends the request instead of growing the buffer. For
// example, 1,048,000 bytes already held plus a 1,000-byte chunk exceeds 1,048,576, so the transfer
// is aborted.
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
    for (uint8_t c : body) {
        // The angle brackets themselves become spaces, and everything between them is skipped. For
        // example, "<p>Not found</p>" yields "Not found": the leading space is never added to
        // empty text, and the trailing one is trimmed below.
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
        // Capping at 300 characters keeps a large error page to one line of the problem text.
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

class HttpSource : public LicenseSource {
public:
    explicit HttpSource(std::string url) : url_(std::move(url)) {}

    bool fetch(const Bytes& challenge, Bytes& license, std::string& problem) override {
        // The unique_ptr deleters free the handle and the header list on every return path. This
        // is after curl_easy_perform, which needs both alive.
        std::unique_ptr<CURL, CurlFreer> curl(curl_easy_init());
        std::unique_ptr<curl_slist, HeaderFreer> headers(
            curl_slist_append(nullptr, "Content-Type: application/octet-stream"));
        if (!curl || !headers) {
            problem = "cannot set up an HTTP request";
            return false;
        }
        Bytes body;
        char error[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
        // Only web servers, and no redirect to anything else.
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // At most 5 redirects are followed, each restricted to http or https by the line above.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so the challenge must stay alive until
        // curl_easy_perform returns, which it does within this call. The explicit size that
        // follows makes binary data with zero bytes go out in full.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, challenge.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(challenge.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        // On failure libcurl writes a detailed message here. The problem text prefers it over the
        // generic curl_easy_strerror text.
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
        // This keeps libcurl from using signals for its timeout, so they do not mix with the
        // program's own signal handling.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        const CURLcode result = curl_easy_perform(c);
        if (result != CURLE_OK) {
            problem = "license request to " + url_ +
                      " failed: " + (error[0] != '\0' ? error : curl_easy_strerror(result));
            return false;
        }
        long status = 0;
        // After redirects, this is the status of the last response received.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) {
            const std::string text = plainText(body);
            // For example: "license server answered HTTP 403: Forbidden".
            problem = "license server answered HTTP " + std::to_string(status) +
                      (text.empty() ? "" : ": " + text);
            return false;
        }
        if (body.empty()) {
            problem = "license server answered with an empty license";
            return false;
        }
        license = std::move(body);
        return true;
    }

private:
    std::string url_;
};

}  // namespace

std::unique_ptr<LicenseSource> makeHttpSource(std::string url) {
    return std::make_unique<HttpSource>(std::move(url));
}

}  // namespace wvclient
