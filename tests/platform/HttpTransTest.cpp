// The HTTP transport against a real server and a real proxy on 127.0.0.1.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httptrans/httptrans.h"
#include "os_adapter/os_adapter.h"
#include "support/LoopbackHttp.h"
#include "support/TestSupport.h"

namespace {

using qeltest::LoopbackHttpProxy;
using qeltest::LoopbackHttpServer;

constexpr char kUser[] = "alice";
// The colon is deliberate. Basic authentication splits at the first colon, so a password may
// contain one and must arrive whole.
constexpr char kPassword[] = "op3n:sesame";
constexpr char kBasicAuth[] = "Basic YWxpY2U6b3AzbjpzZXNhbWU=";  // alice:op3n:sesame

// One request block with its URL and proxy block; releases what the
// transport handed back.
class Probe {
public:
    // The request keeps a bare pointer into url_, so the text has to live as long as the request
    // and must not change after this point.
    explicit Probe(std::string url) : url_(std::move(url)) { request_.url = url_.c_str(); }
    ~Probe() {
        // Both texts belong to the caller once the exchange is over. A request that got no answer
        // still has null pointers here.
        QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request_.responseBody), __LINE__, __FILE__);
        QMOS_MemFreeSetNullD(reinterpret_cast<void**>(&request_.responseHeaders), __LINE__, __FILE__);
    }
    // A copy would point at the other object's URL and proxy block and would release the same
    // response twice.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Each text must fit its field together with the NUL. Fields filled to the last byte are set
    // up by hand in a later test. An empty account means that no credentials are given.
    Probe& Via(std::uint16_t port, const std::string& account = "", const std::string& password = "") {
        std::strcpy(proxy_.server, "127.0.0.1");
        proxy_.port = port;
        std::strcpy(proxy_.account, account.c_str());
        std::strcpy(proxy_.password, password.c_str());
        request_.proxy = &proxy_;
        return *this;
    }

    int Send() { return kiv_http_syn_send(&request_); }

    kiv_http_request& Request() { return request_; }
    kiv_http_proxy& Proxy() { return proxy_; }
    int Status() const { return request_.statusCode; }
    std::string Body() const { return Text(request_.responseBody, request_.responseBodyLength); }
    std::string Headers() const { return Text(request_.responseHeaders, request_.responseHeadersLength); }

private:
    static std::string Text(const char* text, std::uint32_t length) {
        // A response that was not handed back reads as an empty string. The length is used, so the
        // text may contain a NUL.
        return text == nullptr ? std::string() : std::string(text, length);
    }

    std::string url_;
    kiv_http_proxy proxy_{};
    // Zeroed at the start: no proxy, no abort check and no response, which makes a direct request
    // the default.
    kiv_http_request request_{};
};

class HttpTransTest : public qeltest::TempDirTest {
protected:
    // The transport seam and the allocation failures are process-wide settings. They are put back
    // here so that a test which stops at a failed ASSERT does not affect the next one.
    void TearDown() override {
        kiv_http_TestSetTransport(nullptr);
        QMOS_TestFailAllocations(0, 0);
        qeltest::TempDirTest::TearDown();
    }
};

TEST_F(HttpTransTest, DirectGetHandsBackStatusBodyAndHeaders) {
    LoopbackHttpServer server;
    server.SetBody("hello, world");
    Probe probe(server.Url("/detect?x=1"));

    ASSERT_EQ(probe.Send(), KIV_HTTP_OK);
    EXPECT_EQ(probe.Status(), 200);
    EXPECT_EQ(probe.Body(), "hello, world");
    // The text has a NUL behind its counted length, so callers may also treat it as a C string.
    EXPECT_EQ(probe.Request().responseBody[probe.Request().responseBodyLength], '\0');
    // rfind with position 0 can match at the very start only, so this tests for a prefix. The
    // status line is part of the headers handed back.
    EXPECT_EQ(probe.Headers().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << probe.Headers();
    EXPECT_NE(probe.Headers().find("Content-Length: 12\r\n"), std::string::npos);
    EXPECT_EQ(probe.Request().responseHeaders[probe.Request().responseHeadersLength], '\0');
    ASSERT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].target, "/detect?x=1");
}

// What a status from the far end means, directly and through a forwarding
// proxy: through a proxy, 502 and 504 are taken for the proxy's own answer.
TEST_F(HttpTransTest, AnyServerStatusCountsAsReachedExceptProxyAnswers) {
    struct Case {
        int status;
        bool viaProxy;
        int expected;
    };
    const Case cases[] = {
        {404, false, KIV_HTTP_OK},         {500, false, KIV_HTTP_OK},
        {502, false, KIV_HTTP_OK},         {504, false, KIV_HTTP_OK},
        {407, false, KIV_HTTP_E_PROXY_AUTH}, {404, true, KIV_HTTP_OK},
        {500, true, KIV_HTTP_OK},          {502, true, KIV_HTTP_E_PROXY_GATEWAY},
        {504, true, KIV_HTTP_E_PROXY_GATEWAY},
    };
    LoopbackHttpServer server;
    LoopbackHttpProxy proxy;
    // Status and body are handed back even when the result is an error, so a caller can still look
    // at the answer behind a proxy failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.viaProxy ? " via proxy" : " direct"));
        server.SetStatus(c.status);
        Probe probe(server.Url());
        if (c.viaProxy) {
            probe.Via(proxy.Port());
        }
        EXPECT_EQ(probe.Send(), c.expected);
        EXPECT_EQ(probe.Status(), c.status);
        EXPECT_EQ(probe.Body(), "ok");
    }
    // Each of the nine cases reached the server once. The gateway codes above were thus the
    // server's own statuses, judged by the route they came through.
    EXPECT_EQ(server.RequestCount(), 9);
}

TEST_F(HttpTransTest, NoListenerIsATransportFailure) {
    const std::uint16_t refused = qeltest::RefusedPort();
    Probe direct("http://127.0.0.1:" + std::to_string(refused) + "/");
    Probe viaDeadProxy("http://127.0.0.1:" + std::to_string(refused) + "/");
    // A proxy that cannot be reached is a transport failure like an unreachable server. The
    // gateway code is kept for a proxy that answers.
    viaDeadProxy.Via(qeltest::RefusedPort());

    for (Probe* probe : {&direct, &viaDeadProxy}) {
        EXPECT_EQ(probe->Send(), KIV_HTTP_E_TRANSPORT);
        // Nothing was received, so the status stays 0 and there are no texts to release.
        EXPECT_EQ(probe->Status(), 0);
        EXPECT_EQ(probe->Request().responseBody, nullptr);
        EXPECT_EQ(probe->Request().responseHeaders, nullptr);
    }
}

// An authenticating proxy: plain requests are forwarded, https requests ask
// for a tunnel, which this proxy refuses with 502 once authorised.
TEST_F(HttpTransTest, ProxyCredentialsDecideTheResult) {
    struct Case {
        const char* name;
        bool https;
        const char* account;
        const char* password;
        int expected;
        int status;
        int authorised;
    };
    const Case cases[] = {
        {"right credentials", false, kUser, kPassword, KIV_HTTP_OK, 200, 1},
        {"wrong password", false, kUser, "open sesame", KIV_HTTP_E_PROXY_AUTH, 407, 0},
        {"no account", false, "", "", KIV_HTTP_E_PROXY_AUTH, 407, 0},
        {"tunnel, wrong password", true, kUser, "x", KIV_HTTP_E_PROXY_AUTH, 407, 0},
        {"tunnel refused", true, kUser, kPassword, KIV_HTTP_E_PROXY_GATEWAY, 502, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New listeners for each case let the counts below start from zero.
        LoopbackHttpServer server;
        LoopbackHttpProxy proxy;
        proxy.RequireCredentials(kUser, kPassword);
        // The https address names the server's plain port. No TLS takes place there, because the
        // proxy refuses the tunnel before the server is contacted.
        const std::string url = c.https ? "https://127.0.0.1:" + std::to_string(server.Port()) + "/" : server.Url();
        Probe probe(url);
        probe.Via(proxy.Port(), c.account, c.password);

        EXPECT_EQ(probe.Send(), c.expected);
        EXPECT_EQ(probe.Status(), c.status);
        // Exactly one request means that a 407 is not followed by a second attempt. The check also
        // guards the index used below.
        ASSERT_EQ(proxy.RequestCount(), 1);
        EXPECT_EQ(proxy.AuthorisedCount(), c.authorised);
        EXPECT_EQ(server.RequestCount(), c.expected == KIV_HTTP_OK ? 1 : 0);
        if (c.expected == KIV_HTTP_OK) {
            // A forwarding proxy is given the complete URL as target, while a direct request names
            // the path alone.
            EXPECT_EQ(proxy.Requests()[0].target, server.Url());
            EXPECT_NE(proxy.Requests()[0].headers.find(std::string("Proxy-Authorization: ") + kBasicAuth),
                      std::string::npos)
                << proxy.Requests()[0].headers;
            EXPECT_EQ(probe.Body(), "ok");
        }
    }
}

// A held request is answered on release; a server that goes away while
// holding one closes the connection without an answer.
TEST_F(HttpTransTest, ConnectionClosedWithoutAnswerIsATransportFailure) {
    // Held by pointer so that the server can be destroyed while a request is still waiting.
    auto server = std::make_unique<LoopbackHttpServer>();
    const std::string url = server->Url();
    server->Hold();
    int released = -1;
    std::thread first([&] { released = Probe(url).Send(); });
    // The release must come after the request has arrived, otherwise it would not be a held
    // request that is answered.
    ASSERT_TRUE(server->WaitForRequests(1));
    server->Release();
    first.join();
    EXPECT_EQ(released, KIV_HTTP_OK);

    server->Hold();
    int dropped = -1;
    std::thread second([&] { dropped = Probe(url).Send(); });
    // The count runs on from the first request, so the second one is number 2.
    ASSERT_TRUE(server->WaitForRequests(2));
    // Destroying the server closes the open connection under the waiting client.
    server.reset();
    second.join();
    EXPECT_EQ(dropped, KIV_HTTP_E_TRANSPORT);
}

TEST_F(HttpTransTest, ProxyWhoseUpstreamIsRefusedIsAGatewayFailure) {
    LoopbackHttpProxy proxy;
    Probe probe(qeltest::RefusedUrl());
    probe.Via(proxy.Port());

    // The same refused address gives a transport failure when it is asked directly. Here the proxy
    // did answer, with its own 502, and that makes it a gateway failure.
    EXPECT_EQ(probe.Send(), KIV_HTTP_E_PROXY_GATEWAY);
    EXPECT_EQ(probe.Status(), 502);
    EXPECT_EQ(proxy.RequestCount(), 1);
}

TEST_F(HttpTransTest, DirectExchangeIgnoresEnvironmentProxies) {
    LoopbackHttpServer server;
    LoopbackHttpProxy proxy;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    // Both spellings are set because HTTP clients differ in which of them they read.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(name, proxyUrl.c_str(), 1);
    }
    Probe reachable(server.Url());
    // Through the environment's proxy this would get the proxy's 502, which
    // a direct exchange takes for the server's answer.
    Probe refused(qeltest::RefusedUrl());

    EXPECT_EQ(reachable.Send(), KIV_HTTP_OK);
    EXPECT_EQ(refused.Send(), KIV_HTTP_E_TRANSPORT);
    EXPECT_EQ(server.RequestCount(), 1);
    // No request at the proxy is the direct proof that the environment was not used.
    EXPECT_EQ(proxy.RequestCount(), 0);
}

TEST_F(HttpTransTest, ProxyExchangeIsNotBypassedByNoProxy) {
    LoopbackHttpServer server;
    LoopbackHttpProxy proxy;
    // The list names the server's own address, so a client that follows it would skip the proxy
    // and leave its count at 0.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    Probe probe(server.Url());
    probe.Via(proxy.Port());

    EXPECT_EQ(probe.Send(), KIV_HTTP_OK);
    EXPECT_EQ(proxy.RequestCount(), 1);
    EXPECT_EQ(server.RequestCount(), 1);
}

// Counts over the whole process and is not reset between tests: one test below expects 0 and a
// later one expects 1. Another use of CountingTransport has to take that into account.
std::atomic<int> g_seamCalls{0};

int CountingTransport(kiv_http_request* request) {
    ++g_seamCalls;
    // Neither 299 nor 42 comes from the loopback server here, so a test that sees them knows they
    // were passed on from this function.
    request->statusCode = 299;
    return 42;
}

// Refused before anything is sent: the seam would see any exchange.
TEST_F(HttpTransTest, BadArgumentsAreRefusedBeforeAnyExchange) {
    kiv_http_TestSetTransport(&CountingTransport);
    EXPECT_EQ(kiv_http_syn_send(nullptr), KIV_HTTP_E_PARAM);
    struct Case {
        const char* url;
        bool emptyProxyServer;
        std::int32_t proxyPort;
    };
    // In turn: no URL, schemes other than http and https, an address without a scheme, a proxy
    // without a name, and ports outside the 16-bit range.
    const Case cases[] = {
        {nullptr, false, 0},
        {"", false, 0},
        {"file:///etc/passwd", false, 0},
        {"ftp://127.0.0.1/file", false, 0},
        {"127.0.0.1:80/", false, 0},
        {"gopher://127.0.0.1/", false, 0},
        {"http://127.0.0.1/", true, 8080},
        {"http://127.0.0.1/", false, 70000},
        {"http://127.0.0.1/", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url == nullptr ? "(null)" : c.url) + " port " + std::to_string(c.proxyPort));
        kiv_http_proxy proxy{};
        kiv_http_request request{};
        request.url = c.url;
        // The first six cases go without a proxy, so that the URL alone is the reason for the
        // refusal.
        if (c.emptyProxyServer || c.proxyPort != 0) {
            std::strcpy(proxy.server, c.emptyProxyServer ? "" : "127.0.0.1");
            proxy.port = c.proxyPort;
            request.proxy = &proxy;
        }
        EXPECT_EQ(kiv_http_syn_send(&request), KIV_HTTP_E_PARAM);
        // A request that got as far as the seam would show 299 here.
        EXPECT_EQ(request.statusCode, 0);
    }
    EXPECT_EQ(g_seamCalls.load(), 0);
}

// Account and password fill their fields without a NUL; the bytes after
// each field must not become part of it.
TEST_F(HttpTransTest, UnterminatedProxyFieldsAreReadWithinTheirSize) {
    LoopbackHttpServer server;
    LoopbackHttpProxy proxy;
    proxy.RequireCredentials(std::string(sizeof(kiv_http_proxy::account), 'a'),
                             std::string(sizeof(kiv_http_proxy::password), 'p'));
    struct {
        kiv_http_proxy block;
        char after[64];
    } padded;
    // The filler is written first and the fields over it. Reading past the password would add a
    // 'q', and the proxy would then not accept the credentials.
    std::memset(&padded, 'q', sizeof padded);
    std::memset(padded.block.server, 0, sizeof padded.block.server);
    std::strcpy(padded.block.server, "127.0.0.1");
    padded.block.port = proxy.Port();
    std::memset(padded.block.account, 'a', sizeof padded.block.account);
    std::memset(padded.block.password, 'p', sizeof padded.block.password);
    Probe probe(server.Url());
    // The block is attached directly because Via copies with strcpy, which needs the NUL that is
    // left out here.
    probe.Request().proxy = &padded.block;

    EXPECT_EQ(probe.Send(), KIV_HTTP_OK);
    EXPECT_EQ(proxy.AuthorisedCount(), 1);
}

TEST_F(HttpTransTest, AllocationFailureHandsBackNothing) {
    LoopbackHttpServer server;
    for (int skip : {0, 1}) {  // the body's text, the headers' text
        SCOPED_TRACE(skip);
        Probe probe(server.Url());
        // With skip 1 the body's text has already been allocated when the headers' text fails, so
        // the transport must give it back and not return half a response.
        QMOS_TestFailAllocations(skip, 1);
        EXPECT_EQ(probe.Send(), KIV_HTTP_E_NOMEM);
        QMOS_TestFailAllocations(0, 0);
        EXPECT_EQ(probe.Request().responseBody, nullptr);
        EXPECT_EQ(probe.Request().responseHeaders, nullptr);
    }
}

TEST_F(HttpTransTest, LongBodyIsCutToTheLimit) {
    LoopbackHttpServer server;
    std::string body;
    for (std::size_t i = 0; body.size() < kKivHttpMaxBody + 5000; ++i) {
        // Running numbers make each stretch of the text different, so a body cut at the wrong end
        // or with a gap does not match.
        body += std::to_string(i) + ",";
    }
    server.SetBody(body);
    Probe probe(server.Url());

    // Cutting the body is not an error, and the caller gets the usual success code.
    ASSERT_EQ(probe.Send(), KIV_HTTP_OK);
    EXPECT_EQ(probe.Request().responseBodyLength, kKivHttpMaxBody);
    // Compared inside EXPECT_TRUE so that a failure does not print two very long texts.
    EXPECT_TRUE(probe.Body() == body.substr(0, kKivHttpMaxBody));
    // The NUL stands behind the limit, so the buffer is one byte larger than the longest body.
    EXPECT_EQ(probe.Request().responseBody[kKivHttpMaxBody], '\0');
}

TEST_F(HttpTransTest, ManyThreadsExchangeAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    LoopbackHttpServer server;
    LoopbackHttpProxy proxy;
    proxy.RequireCredentials(kUser, kPassword);
    std::atomic<int> reached{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // objects are shared by reference and outlive the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Probe probe(server.Url("/" + std::to_string(t) + "/" + std::to_string(i)));
                if (t % 2 == 1) {
                    probe.Via(proxy.Port(), kUser, kPassword);
                }
                if (probe.Send() == KIV_HTTP_OK && probe.Status() == 200 && probe.Body() == "ok") {
                    ++reached;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(reached.load(), kThreads * kEach);
    EXPECT_EQ(server.RequestCount(), kThreads * kEach);
    // Odd threads use the proxy: 4 threads with 4 requests give 16 of the 32. The server counts
    // all 32, since the proxy forwards its share.
    EXPECT_EQ(proxy.AuthorisedCount(), kThreads * kEach / 2);
}

// The abort check of a request: counts the questions and answers what the
// test set.
struct AbortSwitch {
    // The test sets the flag while the exchange may be reading it in another thread, so both
    // members are atomic.
    std::atomic<bool> abort{false};
    std::atomic<int> asked{0};

    // A static function has the plain signature that the request's callback needs. The object
    // comes back through the context pointer.
    static int Check(void* context) {
        AbortSwitch* self = static_cast<AbortSwitch*>(context);
        ++self->asked;
        return self->abort.load() ? 1 : 0;
    }
    void Arm(kiv_http_request& request) {
        request.abortCheck = &AbortSwitch::Check;
        // The request keeps a pointer to this object, which must therefore outlive the exchange.
        request.abortContext = this;
    }
};

// Far below the transport's own 10-second time-out.
constexpr auto kAbortDeadline = std::chrono::seconds(5);

TEST_F(HttpTransTest, AnAbortCheckEndsAnExchangeThatGetsNoAnswer) {
    for (const bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through a proxy that never answers" : "to a server that never answers");
        qeltest::LoopbackSilentListener silent;
        // With the proxy, the URL itself names a refused port. A request that wrongly went direct
        // would fail at once with another code and would not wait for the abort.
        Probe probe(viaProxy ? qeltest::RefusedUrl("/detect") : silent.Url("/detect"));
        if (viaProxy) {
            probe.Via(silent.Port(), kUser, kPassword);
        }
        AbortSwitch abort;
        abort.Arm(probe.Request());
        // Declared after the switch and the probe and so destroyed before them. The future of
        // std::async waits in its destructor, so both outlive the exchange even when an ASSERT
        // leaves the loop early.
        std::future<int> sent = std::async(std::launch::async, [&] { return probe.Send(); });
        // The flag is raised after the connection was accepted, so the abort meets an exchange
        // under way and not the check made before sending.
        ASSERT_TRUE(silent.WaitForAccepted(1));
        abort.abort = true;
        ASSERT_EQ(sent.wait_for(kAbortDeadline), std::future_status::ready);
        EXPECT_EQ(sent.get(), KIV_HTTP_E_ABORTED);
        EXPECT_EQ(probe.Status(), 0);
        EXPECT_EQ(probe.Request().responseBody, nullptr);
        EXPECT_EQ(probe.Request().responseHeaders, nullptr);
        // The socket went with the exchange.
        EXPECT_TRUE(silent.WaitForOpenAtMost(0));
    }
}

TEST_F(HttpTransTest, AnAbortCheckThatNeverAsksToStopChangesNothing) {
    LoopbackHttpServer server;
    Probe probe(server.Url());
    AbortSwitch abort;
    abort.Arm(probe.Request());
    EXPECT_EQ(probe.Send(), KIV_HTTP_OK);
    EXPECT_EQ(probe.Status(), 200);
    EXPECT_EQ(probe.Body(), "ok");
    // Shows that the check was really asked, without which the success above would prove nothing
    // about it.
    EXPECT_GT(abort.asked.load(), 0);

    // Asked before the exchange: nothing is sent at all.
    Probe late(server.Url());
    abort.Arm(late.Request());
    abort.abort = true;
    EXPECT_EQ(late.Send(), KIV_HTTP_E_ABORTED);
    // Still the one request from the first probe.
    EXPECT_EQ(server.RequestCount(), 1);
}

TEST_F(HttpTransTest, SeamReplacesTheExchangeUntilReset) {
    LoopbackHttpServer server;
    kiv_http_TestSetTransport(&CountingTransport);
    Probe replaced(server.Url());
    // The seam's result is handed back unchanged, even though it is no code of the transport
    // itself.
    EXPECT_EQ(replaced.Send(), 42);
    EXPECT_EQ(replaced.Status(), 299);
    EXPECT_EQ(g_seamCalls.load(), 1);
    EXPECT_EQ(server.RequestCount(), 0);

    // Null brings back the real exchange, and the request below then reaches the server for the
    // first time.
    kiv_http_TestSetTransport(nullptr);
    Probe real(server.Url());
    EXPECT_EQ(real.Send(), KIV_HTTP_OK);
    EXPECT_EQ(real.Status(), 200);
    EXPECT_EQ(server.RequestCount(), 1);
}

}  // namespace
