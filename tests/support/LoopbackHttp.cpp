#include "support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qeltest {
namespace {

// Checked before each read, so a head can pass this size by up to one 4096-byte buffer before it
// is refused.
constexpr std::size_t kMaxHead = 64 * 1024;

// A file descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // A copy would close the same descriptor number twice, perhaps after the kernel had given it
    // to another socket.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 on a port the kernel chose.
int BindLoopback(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    // Port 0 in the bind asks for a free port; getsockname then overwrites address with the one
    // that was assigned.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind failed");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// The listening socket and the stop event of a server, with its port.
void OpenListener(std::uint16_t* port, int* listenFd, int* wakeFd) {
    *listenFd = BindLoopback(port);
    if (listen(*listenFd, 64) != 0) {
        // The constructors that call this never finish when it throws, so their destructors do not
        // run and the socket has to be closed here.
        close(*listenFd);
        throw std::runtime_error("listen failed");
    }
    *wakeFd = eventfd(0, EFD_CLOEXEC);
    if (*wakeFd < 0) {
        close(*listenFd);
        throw std::runtime_error("eventfd failed");
    }
}

// Waits until `fd` shows `events`; false when the stop event came first or
// polling failed.
bool WaitFor(int fd, short events, int wakeFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Stop wins when both descriptors are ready. An error or hang-up on fd also returns true,
        // leaving the caller's next socket call to find out.
        return ready > 0 && fds[1].revents == 0;
    }
}

// The next connection; -1 when stopping.
int AcceptNext(int listenFd, int wakeFd) {
    while (WaitFor(listenFd, POLLIN, wakeFd)) {
        const int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            return client;
        }
    }
    return -1;
}

// Reads up to the end of the request head; false on end of stream, an
// error, a head over kMaxHead or stop.
bool ReadHead(int fd, int wakeFd, std::string* head) {
    char buffer[4096];
    while (head->find("\r\n\r\n") == std::string::npos) {
        // The size is tested first, so an endless head ends the loop without another wait.
        if (head->size() > kMaxHead || !WaitFor(fd, POLLIN, wakeFd)) {
            return false;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        head->append(buffer, static_cast<std::size_t>(n));
    }
    // Keeps the CRLF of the last header line and drops the blank line and any body bytes read with
    // it. For "GET / HTTP/1.1", "Host: a" and a blank line, find gives 23 and the head keeps 25
    // characters.
    head->resize(head->find("\r\n\r\n") + 2);
    return true;
}

// Relies on ReadHead leaving at least one CRLF in head; without it lineEnd + 2 would wrap round.
// For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives method "GET" and target "/a". The
// version text is not checked.
bool ParseHead(const std::string& head, HttpSeen* seen) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t space1 = line.find(' ');
    const std::size_t space2 = line.find(' ', space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) {
        return false;
    }
    seen->method = line.substr(0, space1);
    seen->target = line.substr(space1 + 1, space2 - space1 - 1);
    seen->headers = head.substr(lineEnd + 2);
    return true;
}

// The value of the first header `name` (any case), empty when missing.
std::string HeaderValue(const std::string& headers, const char* name) {
    const std::size_t nameLength = std::char_traits<char>::length(name);
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) {
            end = headers.size();
        }
        const std::string line = headers.substr(start, end - start);
        // The size test keeps line[nameLength] in range, and the colon test stops a longer header
        // name from matching by its prefix.
        if (line.size() > nameLength && line[nameLength] == ':' && strncasecmp(line.c_str(), name, nameLength) == 0) {
            const std::size_t value = line.find_first_not_of(" \t", nameLength + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
        start = end + 2;
    }
    return std::string();
}

// Loops because send may take only part of the data. A failed send drops the rest silently, so
// callers cannot tell whether the peer got everything.
void SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the whole test process.
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 407: return "Proxy Authentication Required";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// Each line in extraHeaders must bring its own CRLF, since the text is placed directly before
// Content-Length.
std::string Response(int status, const std::string& body, const std::string& extraHeaders = std::string()) {
    return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Sends the answer and closes gracefully, so the client reads all of it.
void AnswerAndClose(int fd, const std::string& answer) {
    SendAll(fd, answer);
    // Only the sending side is shut here; the descriptor still belongs to the Fd in Serve, which
    // closes it once Handle returns.
    shutdown(fd, SHUT_WR);
}

std::string Base64(const std::string& data) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Four input bytes give 4 * 2 + 1 = 9; the call returns 8 and the
    // resize cuts the NUL off.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "http://<host>[:<port>]<path>" with host "localhost" or numeric IPv4.
bool SplitHttpUrl(const std::string& url, sockaddr_in* address, std::string* path) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    const std::size_t slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    const std::size_t colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    int port = 80;
    if (colon != std::string::npos) {
        try {
            // stoi throws when there is no number or it does not fit an int; both make the URL
            // unusable instead of ending the server thread.
            port = std::stoi(authority.substr(colon + 1));
        } catch (const std::exception&) {
            return false;
        }
    }
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    *address = Loopback(0);
    // The cast may cut the port down, but the range test below then returns false, so address is
    // meaningful only on true. Host names other than localhost fail in inet_pton.
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    return port > 0 && port < 65536 && inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

// A connection to `address`, -1 when refused or stopping. Non-blocking
// while connecting, so that stop is never stuck behind an unreachable host.
int ConnectTo(const sockaddr_in& address, int wakeFd) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // EINPROGRESS means the connection is still being made. The socket turns writable when the
    // attempt ends either way, and SO_ERROR then tells success (0) from failure.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (errno != EINPROGRESS || !WaitFor(fd, POLLOUT, wakeFd) ||
         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)) {
        close(fd);
        return -1;
    }
    // Back to blocking mode, because SendAll takes EAGAIN from a full send buffer as a failure and
    // would cut the request short.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The header lines to pass on upstream: without hop-by-hop and proxy ones.
std::string UpstreamHeaders(const std::string& headers) {
    // Proxy credentials are meant for the proxy alone, and Answer adds its own Connection line, so
    // a client's keep-alive must not go along with it.
    static const char* const kDropped[] = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"};
    std::string out;
    std::size_t start = 0;
    while (start < headers.size()) {
        const std::size_t end = headers.find("\r\n", start);
        const std::string line = headers.substr(start, end - start);
        bool keep = true;
        for (const char* name : kDropped) {
            const std::size_t length = std::char_traits<char>::length(name);
            keep = keep &&
                   !(line.size() > length && line[length] == ':' && strncasecmp(line.c_str(), name, length) == 0);
        }
        // An empty line passed on would end the upstream head too early.
        if (keep && !line.empty()) {
            out += line + "\r\n";
        }
        start = end == std::string::npos ? headers.size() : end + 2;
    }
    return out;
}

}  // namespace

// ---- LoopbackListener -----------------------------------------------------

LoopbackListener::LoopbackListener() { OpenListener(&port_, &listenFd_, &wakeFd_); }

// Stop joins the thread first; closing the descriptors earlier would leave Serve polling numbers
// that may already be reused.
LoopbackListener::~LoopbackListener() {
    Stop();
    close(listenFd_);
    close(wakeFd_);
}

void LoopbackListener::Start() { thread_ = std::thread([this] { Serve(); }); }

// May be called repeatedly: a derived destructor calls it and then the base destructor does, which
// finds no thread left to join.
void LoopbackListener::Stop() {
    {
        // Setting the flag under the mutex keeps a Handle that has just tested its condition from
        // going to sleep after the notification and missing it.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    changed_.notify_all();
    // An eventfd takes writes of eight bytes. Nothing here reads the counter back, so it stays
    // readable and every later WaitFor returns false too.
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        thread_.join();
    }
}

int LoopbackListener::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(requests_.size());
}

// Returns a copy, as the server thread may append to requests_ once the lock is released.
std::vector<HttpSeen> LoopbackListener::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Serves one connection at a time and one request on each. A head that cannot be read or parsed
// gets no answer; its connection is just closed.
void LoopbackListener::Serve() {
    for (;;) {
        const Fd client(AcceptNext(listenFd_, wakeFd_));
        if (client.get() < 0) {
            return;
        }
        std::string head;
        HttpSeen seen;
        if (ReadHead(client.get(), wakeFd_, &head) && ParseHead(head, &seen)) {
            Handle(client.get(), seen);
        }
    }
}

// ---- LoopbackHttpServer ---------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(int status) : status_(status) { Start(); }

// Stops here and not only in the base, since the thread runs this class's Handle and uses its
// members, which are gone by the time the base destructor runs.
LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

std::string LoopbackHttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

void LoopbackHttpServer::SetStatus(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
}

void LoopbackHttpServer::SetBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = body;
}

// A held request is already recorded but not answered. The thread waits inside Handle, so later
// connections stay in the listen queue and are not counted until Release.
void LoopbackHttpServer::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void LoopbackHttpServer::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

// Counts all requests since construction, not since the call. Returns false when the deadline
// passes first.
bool LoopbackHttpServer::WaitForRequests(int count, int deadlineMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                             [&] { return static_cast<int>(requests_.size()) >= count; });
}

void LoopbackHttpServer::Handle(int client, const HttpSeen& seen) {
    std::string answer;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(seen);
        changed_.notify_all();
        // The wait gives up the mutex, so Release, SetStatus and SetBody can run meanwhile; the
        // answer is built afterwards and uses their latest values.
        changed_.wait(lock, [&] { return !held_ || Stopping(); });
        if (Stopping()) {
            return;
        }
        answer = Response(status_, body_);
    }
    // Sent without the lock, so a slow client does not block test threads that call the accessors.
    AnswerAndClose(client, answer);
}

// ---- LoopbackHttpProxy ----------------------------------------------------

LoopbackHttpProxy::LoopbackHttpProxy() { Start(); }

LoopbackHttpProxy::~LoopbackHttpProxy() { Stop(); }

// An empty user turns the check off. Otherwise the header must match exactly: user "a" with
// password "b" expects "Basic YTpi".
void LoopbackHttpProxy::RequireCredentials(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    expectedAuth_ = user.empty() ? std::string() : "Basic " + Base64(user + ":" + password);
}

void LoopbackHttpProxy::AnswerItself(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerItself_ = on;
}

int LoopbackHttpProxy::AuthorisedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorised_;
}

void LoopbackHttpProxy::Handle(int client, const HttpSeen& seen) {
    bool authorised = false;
    bool answerItself = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        authorised = expectedAuth_.empty() || HeaderValue(seen.headers, "Proxy-Authorization") == expectedAuth_;
        answerItself = answerItself_;
        authorised_ += authorised ? 1 : 0;
        // Refused requests are recorded as well, so RequestCount minus AuthorisedCount is the
        // number that got a 407.
        requests_.push_back(seen);
    }
    if (!authorised) {
        AnswerAndClose(client,
                       Response(407, "proxy authentication required", "Proxy-Authenticate: Basic realm=\"qel\"\r\n"));
        return;
    }
    Answer(client, seen, answerItself);
}

void LoopbackHttpProxy::Answer(int client, const HttpSeen& seen, bool answerItself) {
    if (answerItself) {
        AnswerAndClose(client, Response(200, "proxy ok"));
        return;
    }
    sockaddr_in upstreamAddress{};
    std::string path;
    // Needs the absolute URL that clients send to a proxy for plain HTTP. A CONNECT target such as
    // "host:443" has no scheme and ends in the 502.
    if (!SplitHttpUrl(seen.target, &upstreamAddress, &path)) {
        AnswerAndClose(client, Response(502, "cannot forward"));
        return;
    }
    const Fd upstream(ConnectTo(upstreamAddress, WakeFd()));
    if (upstream.get() < 0) {
        AnswerAndClose(client, Response(502, "upstream unreachable"));
        return;
    }
    // The target is cut down to its path for the upstream. "Connection: close" matters because the
    // loop below knows the answer is over only when the upstream closes.
    SendAll(upstream.get(), seen.method + " " + path + " HTTP/1.1\r\n" + UpstreamHeaders(seen.headers) +
                                "Connection: close\r\n\r\n");
    // The upstream closes after its answer: relay everything up to that.
    bool relayed = false;
    char buffer[16384];
    while (WaitFor(upstream.get(), POLLIN, WakeFd())) {
        const ssize_t n = recv(upstream.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        SendAll(client, std::string(buffer, static_cast<std::size_t>(n)));
        relayed = true;
    }
    // Once bytes have been passed on, a 502 would land in the middle of the upstream's answer, so
    // it is sent only when nothing was relayed.
    if (!relayed && !Stopping()) {
        AnswerAndClose(client, Response(502, "upstream closed"));
        return;
    }
    shutdown(client, SHUT_WR);
}

// ---- LoopbackSilentListener -----------------------------------------------

LoopbackSilentListener::LoopbackSilentListener() {
    OpenListener(&port_, &listenFd_, &wakeFd_);
    // Started last, because Serve reads both descriptors as soon as it runs.
    thread_ = std::thread([this] { Serve(); });
}

LoopbackSilentListener::~LoopbackSilentListener() {
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(listenFd_);
    close(wakeFd_);
}

std::string LoopbackSilentListener::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackSilentListener::AcceptedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int LoopbackSilentListener::OpenCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool LoopbackSilentListener::WaitForAccepted(int count, int deadlineMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return accepted_ >= count; });
}

// Also true at once when nothing has connected yet, so wait for the accepted connections first
// when testing that a client closes them.
bool LoopbackSilentListener::WaitForOpenAtMost(int count, int deadlineMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(deadlineMs), [&] { return open_ <= count; });
}

void LoopbackSilentListener::Serve() {
    // Entries 0 and 1 are the stop event and the listening socket; the
    // held connections follow.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            break;
        }
        int accepted = 0;
        if (fds[1].revents != 0) {
            const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                // The new entry has revents 0, so the loop below leaves it alone until the next
                // poll has looked at it.
                fds.push_back({client, POLLIN | POLLRDHUP, 0});
                accepted = 1;
            }
        }
        int closed = 0;
        for (std::size_t i = 2; i < fds.size();) {
            char buffer[4096];
            const bool ready = fds[i].revents != 0;
            // The 1 stands for "nothing to do" and keeps the connection. Received data is read and
            // thrown away, as poll would otherwise report it again at once.
            const ssize_t n = ready ? recv(fds[i].fd, buffer, sizeof buffer, 0) : 1;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(fds[i].fd);
                // The next entry moves into position i, so the index must not advance.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                ++closed;
                continue;
            }
            ++i;
        }
        // fds belongs to this thread alone and needs no lock; only the counters are shared. With 3
        // open, one accepted and two closed in a round leave 3 + 1 - 2 = 2.
        if (accepted != 0 || closed != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_ += accepted;
            open_ += accepted - closed;
            changed_.notify_all();
        }
    }
    // Connections still held at stop are closed without lowering open_.
    for (std::size_t i = 2; i < fds.size(); ++i) {
        close(fds[i].fd);
    }
}

// ---- RefusedPort, RefusedUrl ----------------------------------------------

std::uint16_t RefusedPort() {
    std::uint16_t port = 0;
    // The port was bound but never listened on, so connecting to it is refused as long as no other
    // socket takes it over.
    close(BindLoopback(&port));
    return port;
}

std::string RefusedUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(RefusedPort()) + path; }

}  // namespace qeltest
