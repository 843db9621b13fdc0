/*
 * Keeps an in-memory log of calls and a table of preset answers, both in one process-wide Record
 * behind one mutex. A call enters through RecordCall, which looks up its answer and, while
 * recording is on, numbers and appends it. The Test functions flip the switch, set answers, and
 * read or clear the log under the same lock, so each sees a consistent state.
 */
#include "callrecord/callrecord.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace kiv {

namespace {

// Written under the record's lock but atomic, so RecordingOn can be asked without taking that
// lock.
std::atomic<bool> g_recording{false};

// Created on first use and never destroyed: a detached thread may answer a
// call while the process exits.
struct Record {
    // Guards every other member; hold it around any access, ResultOf included.
    std::mutex lock;
    std::uint64_t nextSequence = 1;
    std::vector<PlatformCall> calls;
    // Looked up by the caller's function name without making a string of it.
    std::map<std::string, int, std::less<>> results;

    // Takes no lock itself, because its callers already hold the non-recursive mutex.
    int ResultOf(const char* function) const {
        const auto result = results.find(function);
        return result == results.end() ? 0 : result->second;
    }
};

Record& TheRecord() {
    static Record* const record = new Record;
    return *record;
}

// Empties the record of calls and gives their memory back.
void ForgetCalls(Record& r) { std::vector<PlatformCall>().swap(r.calls); }

}  // namespace

bool RecordingOn() { return g_recording.load(std::memory_order_acquire); }

int CallResult(const char* function) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.ResultOf(function);
}

int RecordCall(PlatformCall call) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    // Read before the move below, which gives away the function name.
    const int answer = r.ResultOf(call.function.c_str());
    // Asked again under the lock: if recording was turned off after the caller's first check, the
    // call is dropped and the emptied record stays empty.
    if (RecordingOn()) {
        call.sequence = r.nextSequence++;
        r.calls.push_back(std::move(call));
    }
    return answer;
}

void AddText(PlatformCall& call, const char* text) {
    // Both vectors grow together, so textIsNull[i] always describes texts[i].
    call.texts.emplace_back(text != nullptr ? text : "");
    call.textIsNull.push_back(text == nullptr);
}

void TestSetRecording(bool on) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    g_recording.store(on, std::memory_order_release);
    if (!on) {
        ForgetCalls(r);
    }
}

std::vector<PlatformCall> TestRecordedCalls() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    // Returns a copy, which stays valid after the lock is released.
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

std::size_t TestRecordedBytes() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    std::size_t bytes = 0;
    for (const PlatformCall& call : r.calls) {
        bytes += call.function.size();
        for (const std::string& text : call.texts) {
            bytes += text.size();
        }
    }
    return bytes;
}

// Leaves the switch and nextSequence alone: after calls 1 to 3 and a reset, the next recorded call
// is number 4.
void TestResetRecord() {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    ForgetCalls(r);
    r.results.clear();
}

void TestSetCallResult(const std::string& function, int result) {
    Record& r = TheRecord();
    std::lock_guard<std::mutex> guard(r.lock);
    r.results[function] = result;
}

}  // namespace kiv
