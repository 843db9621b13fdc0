// A real HTTP server and a real HTTP proxy on 127.0.0.1 for the tests and
// benchmarks: each listens on a port of its own (chosen by the kernel), runs
// one accepting thread that serves connections one after another (one
// request per connection, "Connection: close"), and stops and joins in its
// destructor, promptly also while a connection is held or half-read. Safe
// for concurrent use of their accessors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

// A request as the server or the proxy received it.
struct HttpSeen {
    std::string method;
    std::string target;   // the request target: a path, or an absolute URL at a proxy
    std::string headers;  // the header lines, CR LF separated
};

// What the server and the proxy share: the listening socket, the accepting
// thread, and the requests seen so far.
class LoopbackListener {
public:
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t Port() const { return port_; }
    int RequestCount() const;
    std::vector<HttpSeen> Requests() const;

protected:
    LoopbackListener();
    virtual ~LoopbackListener();

    // The accepting thread calls Handle, so a derived class starts it at the
    // end of its constructor and stops it at the start of its destructor.
    void Start();
    // Ends the accepting thread, also while Handle waits on `changed_`.
    void Stop();
    // Answers one request; runs on the accepting thread.
    virtual void Handle(int client, const HttpSeen& seen) = 0;

    bool Stopping() const { return stop_.load(); }
    int WakeFd() const { return wakeFd_; }

    mutable std::mutex mutex_;  // guards requests_ and the fields of the derived classes
    std::condition_variable changed_;
    std::vector<HttpSeen> requests_;

private:
    void Serve();

    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;  // an eventfd, readable from the moment Stop runs
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LoopbackHttpServer : public LoopbackListener {
public:
    // Answers every request with `status` and a short body.
    explicit LoopbackHttpServer(int status = 200);
    ~LoopbackHttpServer() override;

    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path = "/") const;

    void SetStatus(int status);
    void SetBody(const std::string& body);
    // While held, a request is read and then answered only after Release
    // (or never, when the server stops first). The server serves nothing
    // else meanwhile.
    void Hold();
    void Release();
    // Blocks until `count` requests have arrived in total, at most
    // `deadlineMs`; true when they did.
    bool WaitForRequests(int count, int deadlineMs = 10000);

private:
    void Handle(int client, const HttpSeen& seen) override;

    int status_;  // guarded by mutex_, as the two below
    std::string body_ = "ok";
    bool held_ = false;
};

// A forwarding HTTP proxy for absolute-URL requests ("GET http://h:p/x",
// h numeric IPv4 or "localhost"), with Basic authentication when
// credentials are set: a request without the right "Proxy-Authorization"
// gets 407 with "Proxy-Authenticate". A request it cannot forward (the
// upstream refused, or not an http URL, such as a CONNECT) gets 502. In
// answer-itself mode it forwards nothing and answers every authorised
// request with 200 at once.
class LoopbackHttpProxy : public LoopbackListener {
public:
    LoopbackHttpProxy();
    ~LoopbackHttpProxy() override;

    // Empty user: no authentication asked.
    void RequireCredentials(const std::string& user, const std::string& password);
    void AnswerItself(bool on);

    // Requests that carried the right credentials (or needed none).
    int AuthorisedCount() const;

private:
    void Handle(int client, const HttpSeen& seen) override;
    // Answers one authorised request by forwarding it (or itself).
    void Answer(int client, const HttpSeen& seen, bool answerItself);

    std::string expectedAuth_;  // guarded by mutex_, as the two below; "Basic <base64 of user:password>", empty: none
    bool answerItself_ = false;
    int authorised_ = 0;
};

// A peer on 127.0.0.1 that never answers, as a server or a proxy that
// hangs: one thread accepts every connection at once, reads and drops what
// the client sends, and closes a connection only once the client has closed
// it (or in the destructor, which stops and joins promptly). So OpenCount
// is the number of sockets that clients still hold open to it.
class LoopbackSilentListener {
public:
    LoopbackSilentListener();
    ~LoopbackSilentListener();
    LoopbackSilentListener(const LoopbackSilentListener&) = delete;
    LoopbackSilentListener& operator=(const LoopbackSilentListener&) = delete;

    std::uint16_t Port() const { return port_; }
    // "http://127.0.0.1:<port>" + path.
    std::string Url(const std::string& path = "/") const;
    int AcceptedCount() const;
    int OpenCount() const;
    // Block until at least `count` connections were accepted in total, or
    // at most `count` are still open; at most `deadlineMs`. True when so.
    bool WaitForAccepted(int count, int deadlineMs = 10000);
    bool WaitForOpenAtMost(int count, int deadlineMs = 10000);

private:
    void Serve();

    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    mutable std::mutex mutex_;  // guards the two counts
    std::condition_variable changed_;
    int accepted_ = 0;
    int open_ = 0;
    std::thread thread_;
};

// A loopback port on which nothing listens: connecting is refused at once.
std::uint16_t RefusedPort();
// "http://127.0.0.1:<RefusedPort()>" + path.
std::string RefusedUrl(const std::string& path = "/");

}  // namespace qeltest
