// Ping library stand-in. For now it takes its initialisation only: the
// call is recorded in the shared call record (callrecord/callrecord.h) as
// numbers {logLevel, logFileSize, logFileCount} and texts {logPath}, and
// returns the result set for it, 0 by default. Nothing of the record is
// kept after the call.
#pragma once

#include <cstdint>

// Four words: three 32-bit numbers and the log directory's address.
struct KivPingInitParam {
    std::uint32_t logLevel;
    std::uint32_t logFileSize;   // KB
    std::uint32_t logFileCount;
    const char* logPath;
};

int kiv_ping_init(const KivPingInitParam* param);
