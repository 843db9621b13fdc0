/*
 * Loads the library under test on first use and keeps the outcome, success or failure, for the
 * rest of the process. The fixture fetches the plain exports in SetUp but does not start the
 * service; a test calls ServiceStartup itself, and TearDown stops it. Requests go in through Send,
 * and replies come out through TakeReplies, which the waiting helpers poll until a count, a marker
 * reply or the deadline. Exchange queues a marker behind the real request, so the replies that
 * come out ahead of the marker's belong to that request.
 */
#include "ServiceE2EHost.h"

#include <dlfcn.h>

#include <utility>

namespace e2e {
namespace {

struct Loaded {
    std::string error;
    ServiceExports plain;
    ServiceExports twins;
    bool ok = false;
};

template <typename Fn>
bool Resolve(void* handle, const std::string& name, Fn* out, std::string* error) {
    *out = reinterpret_cast<Fn>(dlsym(handle, name.c_str()));
    // Appends instead of returning early, so one load error can list several missing names.
    if (*out == nullptr) {
        *error += "missing export " + name + "; ";
    }
    return *out != nullptr;
}

bool ResolveSet(void* handle, const std::string& prefix, ServiceExports* set, std::string* error) {
    bool ok = Resolve(handle, prefix + "ServiceStartup", &set->ServiceStartup, error);
    // The lookup stands left of `&& ok` on purpose: with the operands swapped, the first failure
    // would skip the remaining lookups and their names would be absent from the error.
    ok = Resolve(handle, prefix + "ServiceShutDown", &set->ServiceShutDown, error) && ok;
    ok = Resolve(handle, prefix + "RecvMsgImport", &set->RecvMsgImport, error) && ok;
    ok = Resolve(handle, prefix + "SendMsgExport", &set->SendMsgExport, error) && ok;
    ok = Resolve(handle, prefix + "FreeExportMsg", &set->FreeExportMsg, error) && ok;
    ok = Resolve(handle, prefix + "ProcessRecvMsg", &set->ProcessRecvMsg, error) && ok;
    return ok;
}

const Loaded& Library() {
    // The initialiser runs once, even with concurrent first callers, and a failed load is
    // remembered rather than tried again.
    static const Loaded loaded = [] {
        Loaded out;
        // Never closed: the library is linked not to unload, and its
        // threads may outlive any scope of the test.
        void* handle = dlopen(QEL_UTILS_SO, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            out.error = dlerror();
            return out;
        }
        const bool plain = ResolveSet(handle, "", &out.plain, &out.error);
        const bool twins = ResolveSet(handle, "CommonUtil", &out.twins, &out.error);
        // A gap in either set fails both, so a missing twin also makes the plain exports
        // unavailable.
        out.ok = plain && twins;
        return out;
    }();
    return loaded;
}

bool HasSno(const Json::Value& reply, unsigned sno) {
    // The object check comes first because JsonCpp rejects member lookups on arrays and scalars;
    // ParseReply's null value for bad text ends here too.
    return reply.isObject() && reply.isMember("sno") && reply["sno"].isUInt() && reply["sno"].asUInt() == sno;
}

}  // namespace

const ServiceExports* LoadServiceExports(bool twins) {
    const Loaded& loaded = Library();
    if (!loaded.ok) {
        return nullptr;
    }
    return twins ? &loaded.twins : &loaded.plain;
}

std::string LoadError() { return Library().error; }

Json::Value ParseReply(const std::string& text) {
    Json::Reader reader(Json::Features::strictMode());
    Json::Value root;
    if (!reader.parse(text, root, false)) {
        return Json::Value();
    }
    return root;
}

std::string MarkerRequest(unsigned sno) {
    return "{\"cmd\":9,\"sno\":" + std::to_string(sno) + ",\"description\":\"marker\"}";
}

std::string Quoted(const std::string& text) {
    Json::FastWriter writer;
    std::string out = writer.write(Json::Value(text));
    out.pop_back();  // FastWriter ends with a line feed
    return out;
}

void ServiceE2ETest::SetUp() {
    TempDirTest::SetUp();
    api_ = LoadServiceExports();
    ASSERT_NE(api_, nullptr) << LoadError();
}

void ServiceE2ETest::TearDown() {
    // GoogleTest calls TearDown even when SetUp failed fatally, and then the pointer is still
    // null.
    if (api_ != nullptr) {
        api_->ServiceShutDown();
    }
    TempDirTest::TearDown();
}

void ServiceE2ETest::Send(const std::string& text) const {
    api_->RecvMsgImport(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::vector<std::string> ServiceE2ETest::TakeReplies() const {
    std::vector<std::string> replies;
    char* text = nullptr;
    while (api_->SendMsgExport(&text)) {
        if (text != nullptr) {
            // The copy must be made before the text is given back on the next step.
            replies.emplace_back(text);
        }
        api_->FreeExportMsg(text);
        text = nullptr;
    }
    return replies;
}

std::vector<std::string> ServiceE2ETest::WaitReplies(std::size_t count) const {
    std::vector<std::string> replies;
    qeltest::WaitUntil(
        [&] {
            for (std::string& reply : TakeReplies()) {
                // Replies add up over the polls. A drain is taken whole, so the result can exceed
                // `count`.
                replies.push_back(std::move(reply));
            }
            return replies.size() >= count;
        },
        kReplyDeadline);
    return replies;
}

std::vector<std::string> ServiceE2ETest::RepliesBeforeMarker(unsigned sno, bool* markerSeen) const {
    Send(MarkerRequest(sno));
    std::vector<std::string> before;
    bool seen = false;
    qeltest::WaitUntil(
        [&] {
            for (std::string& reply : TakeReplies()) {
                const Json::Value parsed = ParseReply(reply);
                // Checking the description as well as the number keeps an ordinary reply with the
                // same "sno" from passing as the fence.
                if (!seen && HasSno(parsed, sno) && parsed["description"] == "marker") {
                    seen = true;
                } else if (!seen) {
                    before.push_back(std::move(reply));
                } else {
                    // Reached only by replies drained in the same batch as the marker, since
                    // polling ends once it is seen.
                    ADD_FAILURE() << "reply after the marker: " << reply;
                }
            }
            return seen;
        },
        kReplyDeadline);
    *markerSeen = seen;
    return before;
}

std::vector<std::string> ServiceE2ETest::Exchange(const std::string& request) const {
    Send(request);
    bool seen = false;
    // A new number for each call keeps a late marker reply from an earlier exchange from closing
    // this one.
    std::vector<std::string> replies = RepliesBeforeMarker(nextMarker_++, &seen);
    EXPECT_TRUE(seen) << "the service stopped answering after " << request;
    return replies;
}

Json::Value ServiceE2ETest::ExchangeOne(const std::string& request) const {
    const std::vector<std::string> replies = Exchange(request);
    if (replies.size() != 1) {
        ADD_FAILURE() << replies.size() << " replies to " << request << ":\n"
                      << testing::PrintToString(replies);
        // The test continues after this failure; fields read from the null value come out as 0 or
        // empty.
        return Json::Value();
    }
    const Json::Value reply = ParseReply(replies[0]);
    EXPECT_TRUE(reply.isObject()) << replies[0];
    return reply;
}

}  // namespace e2e
