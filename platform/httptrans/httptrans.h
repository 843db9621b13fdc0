// HTTP transport stand-in: one synchronous HTTP exchange described by a
// request block, directly or through an HTTP proxy.
//
// kiv_http_syn_send runs the exchange on the calling thread (libcurl, one
// easy handle per call, no signals) and returns when the server or the proxy
// has answered, or the connection failed, or 10 seconds have passed (connect
// and total time-out), or the caller's abort check asked it to stop. Safe
// for concurrent use: a call shares nothing with other calls but libcurl's
// global state, which is set up once.
//
// A direct exchange ignores the proxies named by the environment; an exchange
// through a proxy goes through the proxy of the block, whatever no_proxy says.
// Only http and https URLs are accepted, and redirects are not followed: any
// HTTP answer counts as having reached the URL.
#pragma once

#include <cstddef>
#include <cstdint>

// Where to send a request, when it does not go directly. Fixed layout.
struct kiv_http_proxy {
    char server[256];    // host name or address, NUL-terminated
    std::int32_t port;   // 0: the default proxy port (1080); up to 65535
    char account[256];   // empty: no proxy authentication
    char password[256];  // in clear; the caller wipes the block afterwards
};
static_assert(sizeof(kiv_http_proxy) == 772, "proxy block layout");
static_assert(offsetof(kiv_http_proxy, port) == 256, "proxy block layout");
static_assert(offsetof(kiv_http_proxy, account) == 260, "proxy block layout");
static_assert(offsetof(kiv_http_proxy, password) == 516, "proxy block layout");

// Asked while an exchange runs whether its caller still wants the answer;
// non-zero ends the exchange. Called on the thread of kiv_http_syn_send; it
// must not throw.
using KivHttpAbortCheck = int (*)(void* context);

// One exchange. The caller zeroes the block and sets url (and proxy, and
// optionally the abort check); the transport fills in the answer fields. The
// response texts are handed back whenever a status came (null otherwise),
// are allocated with QMOS_MemMallocS, end with a NUL not counted in their
// length, and are the caller's to release with QMOS_MemFreeSetNullD,
// whatever the result. The reserved bytes are zero and unused. The texts of
// the proxy block are read up to their NUL or the end of their field.
struct kiv_http_request {
    const char* url;                  // NUL-terminated
    std::int32_t method;              // 0: GET, the only method
    unsigned char reserved1[68];
    kiv_http_proxy* proxy;            // null: a direct exchange
    unsigned char reserved2[8];
    char* responseBody;               // out: the body, at most kKivHttpMaxBody bytes kept
    std::int32_t statusCode;          // out: the HTTP status, 0 when none came
    char* responseHeaders;            // out: the header lines as received, at most kKivHttpMaxBody bytes
    std::uint32_t responseBodyLength;
    std::uint32_t responseHeadersLength;
    // Null: the exchange runs to its answer or its time-out. Otherwise
    // abortCheck(abortContext) is asked before the exchange and while it
    // runs, at least about once a second also while nothing arrives; a
    // non-zero answer ends it with KIV_HTTP_E_ABORTED, its sockets closed
    // and the answer fields left empty.
    KivHttpAbortCheck abortCheck;
    void* abortContext;
    unsigned char reserved3[508 - 2 * sizeof(void*)];
};
// The two optional fields took the place of reserved bytes at the end: the
// block keeps its size and the place of every other field.
static_assert(sizeof(kiv_http_request) == (sizeof(void*) == 8 ? 640 : 616), "request block layout");
static_assert(offsetof(kiv_http_request, proxy) == 76 + (sizeof(void*) == 8 ? 4 : 0), "request block layout");

// A longer body (or header text) is read to its end but only its beginning
// is kept.
constexpr std::size_t kKivHttpMaxBody = 1024 * 1024;

// Results of kiv_http_syn_send.
enum : int {
    KIV_HTTP_OK = 0,             // the server answered with an HTTP status
    KIV_HTTP_E_PARAM = 1,        // null block, a URL not starting with http:// or https:// (also
                                 // null or empty), a proxy block without server or with a port
                                 // outside 0..65535
    KIV_HTTP_E_TRANSPORT = 2,    // no answer: resolution, connection, time-out, protocol
    KIV_HTTP_E_PROXY_AUTH = 3,   // 407: the proxy refused the credentials
    KIV_HTTP_E_PROXY_GATEWAY = 4,  // 502 or 504 through a proxy: the proxy, not the server, answered
    KIV_HTTP_E_NOMEM = 5,        // a response text could not be allocated
    KIV_HTTP_E_ABORTED = 6,      // the request's abort check ended the exchange
};

// 0 when the URL was reached: the server answered with an HTTP status other
// than 407 and, through a proxy, other than 502 and 504. statusCode is set
// whenever a status came, also on the failures 3 and 4; when the proxy
// refused the tunnel of an https exchange it is the proxy's status.
int kiv_http_syn_send(kiv_http_request* request);

// ---- Test seam ----------------------------------------------------------

// Replaces the exchange behind kiv_http_syn_send: the transport gets every
// block that passed the argument checks, may fill in its answer fields
// (texts from QMOS_MemMallocS) and its result is returned. nullptr restores
// libcurl.
using KivHttpTransport = int (*)(kiv_http_request* request);
void kiv_http_TestSetTransport(KivHttpTransport transport);
