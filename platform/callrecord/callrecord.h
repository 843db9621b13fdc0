// The call record shared by the recording stand-ins (tracking, conference
// control, ping initialisation). No server exists behind them here: each
// call is kept as a deep copy of what it was given, under one sequence
// number shared by every component, so a test can read what reached which
// library and in which order. Safe for concurrent use. Nothing is written
// anywhere: the record lives in this process's memory only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

struct PlatformCall {
    std::uint64_t sequence = 0;       // shared by all components, from 1
    std::string function;             // e.g. "Track_StartEvent"
    std::vector<std::string> texts;   // the call's texts in argument/field order
    std::vector<bool> textIsNull;     // per text: the pointer was null
    std::vector<long long> numbers;   // the call's numbers in argument/field order
};

// Appends a call and returns the result set for its function (0 unless a
// test set another).
int RecordCall(PlatformCall call);
// Copies the text behind `text` (null recorded as empty with the null flag).
void AddText(PlatformCall& call, const char* text);

// ---- Test seams ---------------------------------------------------------
// Every call recorded so far, oldest first.
std::vector<PlatformCall> TestRecordedCalls();
// The recorded calls of one function, oldest first.
std::vector<PlatformCall> TestRecordedCalls(const std::string& function);
// Forgets the record and every set result; the sequence goes on.
void TestResetRecord();
// Makes every later call of `function` return `result`.
void TestSetCallResult(const std::string& function, int result);

}  // namespace kiv
