#include "callrecord/callrecord.h"

#include <map>
#include <mutex>
#include <utility>

namespace kiv {

namespace {

// Created on first use and never destroyed: a detached thread may record a
// call while the process exits.
struct Record {
    std::mutex lock;
    std::uint64_t nextSequence = 1;
    std::vector<PlatformCall> calls;
    std::map<std::string, int> results;
};

Record& TheRecord() {
    static Record* record = new Record;
    return *record;
}

}  // namespace

int RecordCall(PlatformCall call) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    call.sequence = r.nextSequence++;
    const auto result = r.results.find(call.function);
    const int answer = result == r.results.end() ? 0 : result->second;
    r.calls.push_back(std::move(call));
    return answer;
}

void AddText(PlatformCall& call, const char* text) {
    call.texts.emplace_back(text != nullptr ? text : "");
    call.textIsNull.push_back(text == nullptr);
}

std::vector<PlatformCall> TestRecordedCalls() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.calls;
}

std::vector<PlatformCall> TestRecordedCalls(const std::string& function) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<PlatformCall> matching;
    for (const PlatformCall& call : r.calls) {
        if (call.function == function) {
            matching.push_back(call);
        }
    }
    return matching;
}

void TestResetRecord() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.clear();
    r.results.clear();
}

void TestSetCallResult(const std::string& function, int result) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.results[function] = result;
}

}  // namespace kiv
