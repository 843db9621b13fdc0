// libFuzzer target for the request dispatcher, driven through the C face
// as a host drives it: every input is one request text, handled on the
// calling thread by ProcessRecvMsg, and every reply is drained with
// SendMsgExport and given back with FreeExportMsg.
//
// Checked besides the sanitizers: a request gets at most one reply, and
// every reply is a JSON object in the styled form (ending in "}\n"); of a
// reply nested too deep for the harness's reader, only that form.
//
// The library writes files (its log, the cache database, the registry
// store, autostart entries): run it only in a scratch directory, with HOME,
// XDG_CONFIG_HOME and QEL_UTILS_REGISTRY_DIR pointing into it. It refuses
// to start without the last two. Initialisation runs once, in the working
// directory, before the first input, so that an input's command 1 is always
// refused and never points the library at a path of the fuzzer's choosing.
#include <json/json.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "CommonUtilExports.h"

namespace {

constexpr std::uint32_t kCommandMask = 0x2FFFF;

void Fail(const char* what, const char* text) {
    std::fprintf(stderr, "ProcessMsgFuzz: %s\n%s\n", what, text == nullptr ? "" : text);
    __builtin_trap();
}

// A reply in the styled form of a JSON object. A reply nested deeper than
// the reader takes makes it throw (the exception reply carries the request
// two levels down, in "src_req", so a request the library could read can
// give one): of such a reply only the styled frame can be checked.
bool IsStyledObject(const std::string& text) {
    if (text.size() < 2 || text.front() != '{' || text.compare(text.size() - 2, 2, "}\n") != 0) {
        return false;
    }
    try {
        Json::Reader reader(Json::Features::strictMode());
        Json::Value reply;
        return reader.parse(text, reply, false) && reply.isObject();
    } catch (const std::exception&) {
        return true;
    }
}

// Takes every queued reply; returns how many there were.
int DrainReplies() {
    int count = 0;
    char* text = nullptr;
    while (CommonUtilSendMsgExport(&text)) {
        ++count;
        if (!IsStyledObject(text == nullptr ? "" : text)) {
            Fail("a reply that is no styled JSON object", text);
        }
        CommonUtilFreeExportMsg(text);
        text = nullptr;
    }
    return count;
}

// Commands 7 and 8 start network probes and answer later from threads of
// their own; they are left out, so that an input neither reaches the
// network nor leaves work behind it. Command 6 only stores the settings and
// answers at once.
bool StartsDetection(const std::string& text) {
    try {
        Json::Reader reader(Json::Features::strictMode());
        Json::Value root;
        if (!reader.parse(text, root, false) || !root.isObject()) {
            return false;
        }
        const std::uint32_t command = root["cmd"].asUInt() & kCommandMask;
        return command == 7 || command == 8;
    } catch (const std::exception&) {
        // Nesting beyond the reader's depth, or a "cmd" that is no unsigned
        // number: the library reads requests with the same reader and drops
        // both.
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    if (std::getenv("QEL_UTILS_REGISTRY_DIR") == nullptr || std::getenv("XDG_CONFIG_HOME") == nullptr) {
        std::fprintf(stderr,
                     "ProcessMsgFuzz: set HOME, XDG_CONFIG_HOME and QEL_UTILS_REGISTRY_DIR to a scratch "
                     "directory and run from there\n");
        std::exit(2);
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::exit(2);
    }
    Json::Value init;
    init["cmd"] = 1;
    init["sno"] = 1;
    init["param"]["initParam"]["log_path"] = cwd;
    init["param"]["initParam"]["dbPath"] = cwd;
    init["param"]["initParam"]["logLevel"] = 2;
    const std::string request = Json::FastWriter().write(init);
    CommonUtilProcessRecvMsg(request.c_str());
    char* reply = nullptr;
    if (!CommonUtilSendMsgExport(&reply)) {
        Fail("no reply to the initialisation", nullptr);
    }
    Json::Value parsed;
    if (!Json::Reader().parse(reply, parsed) || parsed["result"] != 0) {
        std::fprintf(stderr, "ProcessMsgFuzz: the library did not initialise in %s:\n%s\n", cwd, reply);
        std::exit(2);
    }
    CommonUtilFreeExportMsg(reply);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // ProcessRecvMsg reads up to the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (StartsDetection(text.c_str())) {
        return -1;  // not added to the corpus
    }
    CommonUtilProcessRecvMsg(text.c_str());
    if (DrainReplies() > 1) {
        Fail("more than one reply to a request", text.c_str());
    }
    return 0;
}
