// A sample host of the message service. It loads libqel_utils.so at run
// time, as a host that speaks the message convention does, starts the
// service, hands it JSON requests read one per line from a file (or
// standard input), prints every reply and notification as it arrives,
// waits a bounded time for the replies still due, and stops the service.
//
//   qelutil_host [--lib <path of libqel_utils.so>] [--timeout <seconds>] [<request file> | -]
//
// Without --lib the library is looked up next to this executable, then in
// the build tree it was built in. Blank lines and lines starting with "#"
// are skipped. A request whose "sno" is an unsigned number is due a reply
// with that "sno"; the exit status is 0 when every one came, 3 when some
// did not within the time-out, 1 or 2 on errors. A line the host cannot
// read as JSON is sent all the same, and a reply it cannot read is printed
// as it came. Single-threaded.
#include <dlfcn.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits.h>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "CommonUtilExports.h"

namespace {

// The inbound ring holds 2048 texts and drops what does not fit: keep well
// below that many requests without a reply.
constexpr std::size_t kMaxDue = 1024;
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

// The library, never closed: it stays mapped while its threads run.
void* LoadLibrary(const std::string& explicitPath) {
    std::string candidates[] = {explicitPath, DirOfExecutable() + "/libqel_utils.so", QEL_UTILS_SO_DEFAULT};
    for (const std::string& path : candidates) {
        if (path.empty() || access(path.c_str(), R_OK) != 0) {
            continue;
        }
        if (void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            std::printf("# loaded %s\n", path.c_str());
            return library;
        }
        std::fprintf(stderr, "qelutil_host: %s\n", dlerror());
        return nullptr;
    }
    std::fprintf(stderr, "qelutil_host: libqel_utils.so not found (use --lib)\n");
    return nullptr;
}

// What the host reads of a request or a reply.
struct Peek {
    bool hasSno = false;  // "sno" is an unsigned number
    unsigned sno = 0;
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
        } catch (const std::exception&) {
            return Peek();
        }
        return peek;
    }

private:
    std::unique_ptr<Json::CharReader> reader_;
};

class Host {
public:
    explicit Host(const Exports& exports) : exports_(exports) {}

    void Send(const std::string& request) {
        while (due_.size() >= kMaxDue) {
            if (Drain() == 0) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        const Peek peek = reader_.Read(request);
        if (peek.hasSno) {
            due_.insert(peek.sno);
        }
        std::printf(">>> %s\n", request.c_str());
        std::fflush(stdout);
        ++sent_;
        exports_.recvMsgImport(request.data(), static_cast<std::uint32_t>(request.size()));
        Drain();
    }

    // Waits until every due reply came or `timeout` passed; true when none
    // is missing.
    bool Finish(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!due_.empty() && std::chrono::steady_clock::now() < deadline) {
            if (Drain() == 0) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
        Drain();
        std::printf("# %u requests sent, %u replies and notifications received", sent_, received_);
        if (!due_.empty()) {
            std::printf(", no reply for sno");
            for (const unsigned sno : due_) {
                std::printf(" %u", sno);
            }
        }
        std::printf("\n");
        return due_.empty();
    }

private:
    // Prints and releases every reply queued now; returns how many.
    unsigned Drain() {
        unsigned count = 0;
        char* text = nullptr;
        while (exports_.sendMsgExport(&text)) {
            if (text != nullptr) {
                const Peek peek = reader_.Read(text);
                const auto due = peek.hasSno ? due_.find(peek.sno) : due_.end();
                if (due != due_.end()) {
                    due_.erase(due);
                    std::printf("<<< reply to sno %u\n%s", peek.sno, text);
                } else {
                    std::printf("<<<\n%s", text);
                }
            }
            exports_.freeExportMsg(text);
            text = nullptr;
            ++count;
        }
        received_ += count;
        std::fflush(stdout);
        return count;
    }

    const Exports& exports_;
    const TextReader reader_;
    std::multiset<unsigned> due_;
    unsigned sent_ = 0;
    unsigned received_ = 0;
};

int Usage() {
    std::fprintf(stderr, "usage: qelutil_host [--lib <libqel_utils.so>] [--timeout <seconds>] [<request file> | -]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string libraryPath;
    std::string inputPath = "-";
    double timeoutSeconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib") == 0 && i + 1 < argc) {
            libraryPath = argv[++i];
        } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeoutSeconds = std::atof(argv[++i]);
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            return Usage();
        } else {
            inputPath = argv[i];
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

    Host host(exports);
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
    const bool complete =
        host.Finish(std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000)));
    exports.shutDown();
    return complete ? 0 : 3;
}
