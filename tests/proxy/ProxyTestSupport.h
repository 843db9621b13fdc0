// Helpers of the proxy-detection suites: a callback that records its
// answers and the user proxy record.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtil.h"
#include "QelUtilCallbacks.h"
#include "support/Recorded.h"

namespace proxytest {

// An answer as a callback received it.
struct Answer {
    std::string server;
    int port = 0;
    std::string account;
    std::string password;  // decrypted
    std::thread::id thread;
};

class RecordingCallback : public commonutil::GetProxyCompletedCallback {
public:
    void OnGetProxyCompleted(const commonutil::ProxyInfo& proxy) override {
        answers_.Add(Answer{proxy.proxyServer, proxy.proxyPort, proxy.proxyAccount, proxy.getProxyPassword(),
                            std::this_thread::get_id()});
    }

    bool WaitForAnswer() { return answers_.WaitFor(1); }
    std::vector<Answer> Answers() const { return answers_.Items(); }

private:
    qeltest::Recorded<Answer> answers_;
};

// A callback that lives for the rest of the process: a detection thread
// may still be inside its call when the test has seen the answer.
inline RecordingCallback& MakeCallback() {
    static std::mutex* const mutex = new std::mutex;
    static auto* const kept = new std::vector<std::unique_ptr<RecordingCallback>>;
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(std::make_unique<RecordingCallback>());
    return *kept->back();
}

// A user proxy record for CommonUtil::SetUserInfo.
inline commonutil::tagQelUtilProxyInfo UserProxy(const char* server, int port, const char* account,
                                                 const char* password) {
    commonutil::tagQelUtilProxyInfo record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.proxyServer, server, sizeof record.proxyServer - 1);
    record.proxyPort = port;
    std::strncpy(record.proxyAccount, account, sizeof record.proxyAccount - 1);
    std::strncpy(record.proxyAccPswd, password, sizeof record.proxyAccPswd - 1);
    return record;
}

inline int SetUser(const commonutil::tagQelUtilProxyInfo& record, const std::string& url) {
    return commonutil::CommonUtil::SetUserInfo(record, url.c_str(), static_cast<int>(url.size()) + 1);
}

}  // namespace proxytest
