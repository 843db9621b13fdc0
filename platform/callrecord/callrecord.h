// The call record shared by the recording stand-ins (tracking, conference
// control, ping initialisation). No server exists behind them here: each
// call answers the result set for its function, 0 by default. Recording is
// a test seam, off when the library loads: only while a test has turned it
// on is a call kept, as a deep copy of what it was given under one sequence
// number shared by every component, so a test can read what reached which
// library and in which order. With it off a call copies nothing of what it
// was given (an upload token, a proxy password) and the record stays empty,
// however many calls come. Safe for concurrent use. Nothing is written
// anywhere: the record lives in this process's memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

struct PlatformCall {
    std::uint64_t sequence = 0;       // shared by all components, from 1
    std::string function;             // e.g. "Track_StartEvent"
    std::vector<std::string> texts;   // the call's texts in argument/field order
    std::vector<bool> textIsNull;     // per text: the pointer was null
    std::vector<long long> numbers;   // the call's numbers in argument/field order
};

// True while a test has turned recording on.
bool RecordingOn();
// The result set for `function` (0 unless a test set another); nothing is
// recorded.
int CallResult(const char* function);
// Returns the result set for the call's function, having appended the call
// when recording is on (and dropped it otherwise).
int RecordCall(PlatformCall call);
// Copies the text behind `text` (null recorded as empty with the null flag).
void AddText(PlatformCall& call, const char* text);

// Answers a call of `function`. Only when recording is on is the call
// described (`describe` fills in its texts and numbers) and recorded.
template <typename Describe>
int AnswerCall(const char* function, Describe&& describe) {
    if (!RecordingOn()) {
        return CallResult(function);
    }
    PlatformCall call;
    call.function = function;
    std::forward<Describe>(describe)(call);
    return RecordCall(std::move(call));
}

// ---- Test seams ---------------------------------------------------------
// Turns recording on or off for every later call; turning it off also
// forgets what was recorded.
void TestSetRecording(bool on);
// Every call recorded so far, oldest first.
std::vector<PlatformCall> TestRecordedCalls();
// The recorded calls of one function, oldest first.
std::vector<PlatformCall> TestRecordedCalls(const std::string& function);
// The bytes of text that the record holds (function names included).
std::size_t TestRecordedBytes();
// Forgets the record and every set result; the sequence goes on.
void TestResetRecord();
// Makes every later call of `function` return `result`.
void TestSetCallResult(const std::string& function, int result);

}  // namespace kiv
