// A sample host of the message service. It loads libqel_utils.so at run
// time, as a host that speaks the message convention does, starts the
// service, hands it JSON requests read one per line from a file (or
// standard input), prints every reply and notification as it arrives,
// waits a bounded time for the replies still due, and stops the service.
//
//   qelutil_host [--lib <path of libqel_utils.so>] [--timeout <seconds>] [<request file> | -]
//
// Without --lib the library is looked up next to this executable, then in
// the build tree it was built in. With --lib only that file is loaded (a
// name without "/" is looked up by the dynamic loader): when it cannot be
// loaded, the host names it with the loader's error, sends nothing and
// exits with 1. Blank lines and lines starting with "#" (after blanks) are
// skipped. The host waits for one reply to every request it sends (a
// notification is none), and for one with the request's "sno" when that is
// an unsigned number. A line the host cannot read as JSON is sent all the
// same, and a reply it cannot read is printed as it came.
//
// The service's inbound ring refuses requests silently when full, so the
// host never has more than 1024 requests that may still wait in it: it
// sends the next one only when replies show that the service has taken
// enough of them. Every wait, while sending as at the end, ends once
// nothing has come from the service for the time-out; once a wait has run
// out, the lines left are not sent. The default time-out, 15 seconds, is
// longer than the 10 seconds after which proxy detection answers commands
// 7 and 8 at the latest, and than the 5 seconds that a start waits for
// another process's lock on the cache directory, so that with the default
// every reply the service can still send arrives. The summary line counts
// the requests sent, the replies and notifications received, the requests
// without a reply and the lines not sent, and lists the "sno"s that got no
// reply. The exit status is 0 when every request was sent and answered, 3
// when some request got no reply within the time-out or some line was not
// sent, 1 when the library cannot be loaded or started, 2 for a usage
// error (an unknown option, a missing or bad value, a time-out that is not
// a number of seconds above 0 and at most a day, a second request file) or
// a request file that cannot be read.
// Single-threaded.
#include <dlfcn.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "CommonUtilExports.h"

namespace {

// The inbound ring holds 2048 texts and refuses, without a word to the
// caller, what does not fit: the host keeps at most this many requests that
// may still be waiting in it.
constexpr std::size_t kMaxMaybeQueued = 1024;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// The service reads requests to JsonCpp's default depth of 1000, and its
// deepest reply nests the request two levels further down (the exception
// reply's "src_req"), so this depth reads every reply it can give. A deeper
// text makes the reader throw; the host treats it as unreadable.
constexpr int kReadDepth = 1100;

struct Exports {
    decltype(&ServiceStartup) startup = nullptr;
    decltype(&ServiceShutDown) shutDown = nullptr;
    decltype(&RecvMsgImport) recvMsgImport = nullptr;
    decltype(&SendMsgExport) sendMsgExport = nullptr;
    decltype(&FreeExportMsg) freeExportMsg = nullptr;
};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(library, name));
    if (*out == nullptr) {
        std::fprintf(stderr, "qelutil_host: %s not found in the library\n", name);
    }
    return *out != nullptr;
}

std::string DirOfExecutable() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    std::string text(path, static_cast<std::size_t>(n));
    return text.substr(0, text.rfind('/'));
}

// Loads `path`, or names it with the loader's error.
void* Open(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
        std::printf("# loaded %s\n", path.c_str());
    } else {
        std::fprintf(stderr, "qelutil_host: cannot load %s: %s\n", path.c_str(), dlerror());
    }
    return library;
}

// The library, never closed: it stays mapped while its threads run. The
// file that --lib names, and only that one: loading another library in its
// place would run the requests against a library the user did not choose.
void* LoadLibrary(const std::string& explicitPath) {
    if (!explicitPath.empty()) {
        return Open(explicitPath);
    }
    const std::string candidates[] = {DirOfExecutable() + "/libqel_utils.so", QEL_UTILS_SO_DEFAULT};
    for (const std::string& path : candidates) {
        if (access(path.c_str(), R_OK) == 0) {
            return Open(path);
        }
    }
    std::fprintf(stderr, "qelutil_host: libqel_utils.so not found (use --lib)\n");
    return nullptr;
}

// What the host reads of a request or a reply.
struct Peek {
    bool hasSno = false;  // "sno" is an unsigned number
    unsigned sno = 0;
    // An object with "notify": a notification, which answers no request.
    bool notification = false;
};

class TextReader {
public:
    TextReader() {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = kReadDepth;
        reader_.reset(builder.newCharReader());
    }

    // Nothing for a text that is no JSON object or that the reader cannot
    // take (it throws on nesting beyond its depth).
    Peek Read(const std::string& text) const {
        Peek peek;
        try {
            Json::Value root;
            if (!reader_->parse(text.data(), text.data() + text.size(), &root, nullptr) || !root.isObject()) {
                return peek;
            }
            const Json::Value& sno = root["sno"];
            peek.hasSno = sno.isUInt();
            peek.sno = peek.hasSno ? sno.asUInt() : 0;
            peek.notification = root.isMember("notify");
        } catch (const std::exception&) {
            return Peek();
        }
        return peek;
    }

private:
    std::unique_ptr<Json::CharReader> reader_;
};

// Sends requests and counts what comes back. The worker takes requests in
// the order they were queued, and a request gets at most one reply (a
// notification answers none): so at least as many requests have left the
// inbound ring as replies came, and a reply with a request's "sno" shows
// that request and every one sent before it taken. From these the host
// bounds how many may still wait in the ring. Some requests get no reply
// at all (command 10, an unknown command, a text the service cannot read),
// and the replies of commands 7 and 8 come later from other threads: every
// wait ends once nothing has come for the time-out, and once one wait has
// run out the host sends nothing more and waits no more.
class Host {
public:
    Host(const Exports& exports, std::chrono::milliseconds timeout) : exports_(exports), timeout_(timeout) {}

    // Hands one request to the service once few enough may still wait in
    // the ring; only counts it as not sent when that wait, or an earlier
    // one, ran out.
    void Send(const std::string& request) {
        // The ring refuses a text of UINT32_MAX bytes, and the length
        // parameter cannot carry more.
        if (expired_ || request.size() >= UINT32_MAX) {
            ++notSent_;
            return;
        }
        if (!WaitWhile([this] { return MaybeQueued() >= kMaxMaybeQueued; })) {
            std::printf("# no reply within the time-out: this request and the ones after it are not sent\n");
            ++notSent_;
            return;
        }
        const Peek peek = reader_.Read(request);
        ++sent_;
        if (peek.hasSno) {
            due_.emplace(peek.sno, sent_);
        }
        std::printf(">>> %s\n", request.c_str());
        std::fflush(stdout);
        exports_.recvMsgImport(request.data(), static_cast<std::uint32_t>(request.size()));
        Drain();
    }

    // Waits until every request sent has its reply, unless a wait has run
    // out already, and prints the summary; true when every request was sent
    // and answered.
    bool Finish() {
        (void)WaitWhile([this] { return Unanswered() > 0 || !due_.empty(); });
        Drain();
        std::printf("# %zu requests sent, %zu replies and notifications received", sent_, received_);
        if (Unanswered() > 0) {
            std::printf(", %zu without a reply", Unanswered());
        }
        if (notSent_ > 0) {
            std::printf(", %zu not sent", notSent_);
        }
        if (!due_.empty()) {
            std::printf(", no reply for sno");
            for (const auto& due : due_) {
                std::printf(" %u", due.first);
            }
        }
        std::printf("\n");
        return Unanswered() == 0 && due_.empty() && notSent_ == 0;
    }

private:
    std::size_t Unanswered() const { return sent_ > replies_ ? sent_ - replies_ : 0; }
    std::size_t MaybeQueued() const { return sent_ - std::min(sent_, std::max(replies_, taken_)); }

    // Drains while `busy` holds, until nothing has come for the time-out;
    // false, and no wait from then on, when it still holds at the end. The
    // service works through its queue one request at a time, so a reply
    // that is still due follows the one before it within the slowest
    // request's time, not within a bound on the whole queue.
    template <typename Busy>
    bool WaitWhile(Busy busy) {
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        while (!expired_ && busy()) {
            if (Drain() > 0) {
                deadline = std::chrono::steady_clock::now() + timeout_;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                expired_ = true;
            } else {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        return !busy();
    }

    // Prints and releases every reply queued now; returns how many.
    unsigned Drain() {
        unsigned count = 0;
        char* text = nullptr;
        while (exports_.sendMsgExport(&text)) {
            if (text != nullptr) {
                Received(text);
            }
            exports_.freeExportMsg(text);
            text = nullptr;
            ++count;
        }
        received_ += count;
        std::fflush(stdout);
        return count;
    }

    // A reply the host cannot read counts as a reply: notifications are
    // small objects of the library's own making.
    void Received(const char* text) {
        const Peek peek = reader_.Read(text);
        if (!peek.notification) {
            ++replies_;
        }
        // Of several requests with this "sno", the first one sent was taken
        // by now whichever of them this reply answers.
        const auto due = peek.hasSno ? due_.lower_bound(peek.sno) : due_.end();
        if (due != due_.end() && due->first == peek.sno) {
            taken_ = std::max(taken_, due->second);
            due_.erase(due);
            std::printf("<<< reply to sno %u\n%s", peek.sno, text);
        } else {
            std::printf("<<<\n%s", text);
        }
    }

    const Exports& exports_;
    const std::chrono::milliseconds timeout_;
    const TextReader reader_;
    // "sno" -> position (1-based) of each request sent with it and still
    // unanswered; requests with the same "sno" in the order sent.
    std::multimap<unsigned, std::size_t> due_;
    std::size_t sent_ = 0;
    std::size_t notSent_ = 0;
    std::size_t received_ = 0;  // replies and notifications
    std::size_t replies_ = 0;
    std::size_t taken_ = 0;  // requests known taken from the ring by an answered "sno"
    bool expired_ = false;
};

// Longer than proxy detection's 10-second time-out, the latest moment at
// which commands 7 and 8 are answered, and than the 5 seconds that a start
// waits for another process's lock on the cache directory.
constexpr double kDefaultTimeoutSeconds = 15;
constexpr double kMaxTimeoutSeconds = 24 * 60 * 60;

int Usage() {
    std::fprintf(stderr, "usage: qelutil_host [--lib <libqel_utils.so>] [--timeout <seconds>] [<request file> | -]\n");
    return 2;
}

// A number of seconds above 0 and at most a day, written whole (no text
// after it); false for anything else.
bool ParseTimeout(const char* text, std::chrono::milliseconds* timeout) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(seconds > 0) || !(seconds <= kMaxTimeoutSeconds)) {
        return false;
    }
    // At least one millisecond: a positive time-out never means none.
    *timeout = std::chrono::milliseconds(std::max(1LL, static_cast<long long>(std::ceil(seconds * 1000))));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string libraryPath;
    std::string inputPath = "-";
    bool inputGiven = false;
    auto timeout = std::chrono::milliseconds(static_cast<long long>(kDefaultTimeoutSeconds * 1000));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc && argv[i + 1][0] != '\0') {
            libraryPath = argv[++i];
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            if (!ParseTimeout(argv[++i], &timeout)) {
                return Usage();
            }
        } else if ((argv[i][0] == '-' && argv[i][1] != '\0') || argv[i][0] == '\0' || inputGiven) {
            return Usage();
        } else {
            inputPath = argv[i];
            inputGiven = true;
        }
    }

    std::ifstream file;
    if (inputPath != "-") {
        file.open(inputPath);
        if (!file) {
            std::fprintf(stderr, "qelutil_host: cannot read %s\n", inputPath.c_str());
            return 2;
        }
    }
    std::istream& input = inputPath == "-" ? std::cin : file;

    void* library = LoadLibrary(libraryPath);
    Exports exports;
    if (library == nullptr || !Resolve(library, "ServiceStartup", &exports.startup) ||
        !Resolve(library, "ServiceShutDown", &exports.shutDown) ||
        !Resolve(library, "RecvMsgImport", &exports.recvMsgImport) ||
        !Resolve(library, "SendMsgExport", &exports.sendMsgExport) ||
        !Resolve(library, "FreeExportMsg", &exports.freeExportMsg)) {
        return 1;
    }
    const int started = exports.startup();
    if (started != 0) {
        std::fprintf(stderr, "qelutil_host: ServiceStartup returned %d\n", started);
        return 1;
    }

    Host host(exports, timeout);
    for (std::string line; std::getline(input, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string::size_type first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        host.Send(line);
    }
    const bool complete = host.Finish();
    exports.shutDown();
    return complete ? 0 : 3;
}
