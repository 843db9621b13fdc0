#include "httptrans/httptrans.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "os_adapter/os_adapter.h"

namespace {

std::atomic<KivHttpTransport> g_transport{nullptr};

constexpr long kTimeoutMs = 10000;

// libcurl's global state is set up once and never torn down: detached
// threads may still be inside an exchange while the process exits.
bool CurlReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

bool HasWebScheme(const char* url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// A text field of a fixed-size block, read up to its NUL or its end, so that
// an unterminated field is never overread.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// A copy of a secret that is wiped when it goes. Made straight from the
// bounded field, so that no other copy (a short text kept inside a moved-from
// string) is left behind.
class WipedString {
public:
    WipedString(const char* field, std::size_t size) : text_(field, strnlen(field, size)) {}
    ~WipedString() { explicit_bzero(text_.data(), text_.size()); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;

    const char* c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Collects a response text up to `limit` bytes; the rest is taken from
// libcurl and dropped, so the exchange still runs to its end.
struct Sink {
    explicit Sink(std::size_t cap) : limit(cap) {}

    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* user) {
        Sink* sink = static_cast<Sink*>(user);
        const std::size_t n = size * count;
        const std::size_t keep = sink->text.size() < sink->limit ? std::min(n, sink->limit - sink->text.size()) : 0;
        try {
            sink->text.append(data, keep);
        } catch (const std::bad_alloc&) {
            // Exceptions must not cross libcurl; a short count aborts the exchange.
            sink->outOfMemory = true;
            return 0;
        }
        return n;
    }

    std::size_t limit;
    std::string text;
    bool outOfMemory = false;
};

// The caller's abort check, asked by libcurl's progress callback.
struct AbortProbe {
    KivHttpAbortCheck check;
    void* context;

    bool Aborted() const { return check(context) != 0; }

    static int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<const AbortProbe*>(user)->Aborted() ? 1 : 0;
    }
};

// A heap copy of `text` with a NUL after it, from QMOS_MemMallocS.
char* HeapText(const std::string& text) {
    char* copy = static_cast<char*>(QMOS_MemMallocS(text.size() + 1, 0, __LINE__, __FILE__));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// Sets every option of one exchange; false when libcurl refuses one.
bool Configure(CURL* easy, const kiv_http_request& request, const std::string& server, const WipedString& account,
               const WipedString& password, Sink* body, Sink* headers, AbortProbe* abort) {
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTimeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Sink::Write) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_WRITEDATA, body) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Sink::Write) == CURLE_OK;
    ok = ok && curl_easy_setopt(easy, CURLOPT_HEADERDATA, headers) == CURLE_OK;
    if (abort != nullptr) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AbortProbe::Progress) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_XFERINFODATA, abort) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    if (request.proxy == nullptr) {
        // An empty proxy also switches off the proxies named by the environment.
        return ok && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, server.c_str()) == CURLE_OK;
    if (request.proxy->port > 0) {
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(request.proxy->port)) == CURLE_OK;
    }
    // An empty list instead of no_proxy from the environment: nothing bypasses the proxy.
    ok = ok && curl_easy_setopt(easy, CURLOPT_NOPROXY, "") == CURLE_OK;
    if (request.proxy->account[0] != '\0') {
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, account.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str()) == CURLE_OK;
    }
    return ok;
}

bool IsGatewayFailure(long status) { return status == 502 || status == 504; }

// The result for a status that came: 407 and, through a proxy, 502 and 504
// are the proxy's answers, not the server's.
int ResultOf(long status, bool viaProxy) {
    if (status == 407) {
        return KIV_HTTP_E_PROXY_AUTH;
    }
    return viaProxy && IsGatewayFailure(status) ? KIV_HTTP_E_PROXY_GATEWAY : KIV_HTTP_OK;
}

int CurlExchange(kiv_http_request* request) {
    if (!CurlReady()) {
        return KIV_HTTP_E_TRANSPORT;
    }
    AbortProbe abort{request->abortCheck, request->abortContext};
    AbortProbe* const abortProbe = abort.check != nullptr ? &abort : nullptr;
    if (abortProbe != nullptr && abort.Aborted()) {
        return KIV_HTTP_E_ABORTED;
    }
    const bool viaProxy = request->proxy != nullptr;
    const std::string server = viaProxy ? Field(request->proxy->server) : std::string();
    const WipedString account(viaProxy ? request->proxy->account : "", viaProxy ? sizeof request->proxy->account : 0);
    const WipedString password(viaProxy ? request->proxy->password : "",
                               viaProxy ? sizeof request->proxy->password : 0);

    EasyHandle easy(curl_easy_init());
    if (easy == nullptr) {
        return KIV_HTTP_E_TRANSPORT;
    }
    Sink body(kKivHttpMaxBody);
    Sink headers(kKivHttpMaxBody);
    if (!Configure(easy.get(), *request, server, account, password, &body, &headers, abortProbe)) {
        return KIV_HTTP_E_PARAM;
    }
    const CURLcode code = curl_easy_perform(easy.get());
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        // Whatever came before the caller gave up is not wanted any more.
        return KIV_HTTP_E_ABORTED;
    }
    if (body.outOfMemory || headers.outOfMemory) {
        return KIV_HTTP_E_NOMEM;
    }
    long status = 0;
    long connectStatus = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectStatus);

    int result = KIV_HTTP_E_TRANSPORT;
    if (status != 0) {
        // A status came: the server (or the proxy) answered, even when the
        // body was cut short afterwards.
        result = ResultOf(status, viaProxy);
    } else if (code != CURLE_OK && viaProxy && (connectStatus == 407 || IsGatewayFailure(connectStatus))) {
        // The proxy refused the tunnel of an https exchange.
        status = connectStatus;
        result = ResultOf(status, true);
    }
    request->statusCode = static_cast<std::int32_t>(status);
    if (status == 0) {
        return result;
    }

    char* bodyText = HeapText(body.text);
    char* headerText = bodyText != nullptr ? HeapText(headers.text) : nullptr;
    if (headerText == nullptr) {
        QMOS_MemFreeD(bodyText, __LINE__, __FILE__);
        return KIV_HTTP_E_NOMEM;
    }
    request->responseBody = bodyText;
    request->responseBodyLength = static_cast<std::uint32_t>(body.text.size());
    request->responseHeaders = headerText;
    request->responseHeadersLength = static_cast<std::uint32_t>(headers.text.size());
    return result;
}

}  // namespace

int kiv_http_syn_send(kiv_http_request* request) {
    if (request == nullptr || request->url == nullptr || !HasWebScheme(request->url)) {
        return KIV_HTTP_E_PARAM;
    }
    if (request->proxy != nullptr &&
        (request->proxy->server[0] == '\0' || request->proxy->port < 0 || request->proxy->port > 65535)) {
        return KIV_HTTP_E_PARAM;
    }
    const KivHttpTransport transport = g_transport.load();
    return transport != nullptr ? transport(request) : CurlExchange(request);
}

void kiv_http_TestSetTransport(KivHttpTransport transport) { g_transport.store(transport); }
