// What the message-service suites share: the C exports resolved from the
// built libqel_utils.so loaded with dlopen, as a host that speaks the
// message convention loads it, and a fixture that sends request texts and
// collects reply texts. The fixture belongs to the test thread; the
// exports themselves may be called from any thread.
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace e2e {

// One set of the six C exports: the plain names or their "CommonUtil"
// twins.
struct ServiceExports {
    int (*ServiceStartup)() = nullptr;
    void (*ServiceShutDown)() = nullptr;
    void (*RecvMsgImport)(const char*, std::uint32_t) = nullptr;
    bool (*SendMsgExport)(char**) = nullptr;
    void (*FreeExportMsg)(char*) = nullptr;
    void (*ProcessRecvMsg)(const char*) = nullptr;
};

// Loads the library once per process (it is never unmapped) and resolves
// one set of exports; null when the library or a symbol is missing, with
// the reason in LoadError().
const ServiceExports* LoadServiceExports(bool twins = false);
std::string LoadError();

// The strictly parsed reply; a null value when the text is not JSON.
Json::Value ParseReply(const std::string& text);
// The request a test uses as a fence: command 9 with this "sno".
std::string MarkerRequest(unsigned sno);
// `text` as a JSON string literal, for building request texts.
std::string Quoted(const std::string& text);

constexpr auto kReplyDeadline = std::chrono::seconds(30);

class ServiceE2ETest : public qeltest::TempDirTest {
protected:
    void SetUp() override;
    // Stops the worker, so that no service thread outlives the test's
    // directory.
    void TearDown() override;

    const ServiceExports& api() const { return *api_; }

    void Send(const std::string& text) const;
    // Every reply queued at this moment, each copied and given back.
    std::vector<std::string> TakeReplies() const;
    // Waits for `count` more replies; fewer when the deadline passes.
    std::vector<std::string> WaitReplies(std::size_t count) const;
    // Queues a marker request and returns the replies that arrive before
    // the marker's reply. The worker answers in arrival order, so these are
    // the replies of everything sent earlier; `markerSeen` tells whether
    // the marker's reply came before the deadline.
    std::vector<std::string> RepliesBeforeMarker(unsigned sno, bool* markerSeen) const;
    // Sends one request and returns the replies it gave (through the
    // marker fence).
    std::vector<std::string> Exchange(const std::string& request) const;
    // The one reply of `request`, parsed; fails the test when there is not
    // exactly one.
    Json::Value ExchangeOne(const std::string& request) const;

private:
    const ServiceExports* api_ = nullptr;
    mutable unsigned nextMarker_ = 4000000000u;
};

}  // namespace e2e
