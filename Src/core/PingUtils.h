// Ping runs for the host: turns its targets into the ping library's entries,
// starts one run at a time, and hands the library's report to the host's
// QelPingCallBack as tagQelPingResult records.
//
// StartPingAddr, OnPingResultProc and SetIsCanPing run only on the
// executor's worker, so `isCanPing` and `pingCallback` need no lock.
// PingResultCallBack runs on the ping library's thread and only waits there
// while the executor converts the report. The instance lives on the heap and
// is never destroyed: a ping thread may still report while the process
// exits.
#pragma once

#include <cstdint>

#include "QelUtilCTypes.h"
#include "pingnet/pingnet.h"

namespace commonutil {

class QelPingCallBack;

class PingUtils {
public:
    static PingUtils& getInst();

    PingUtils(const PingUtils&) = delete;
    PingUtils& operator=(const PingUtils&) = delete;

    // 0 started, 1000 a run is outstanding, 1 the run could not be started
    // (no list for a non-zero length, no memory, or the ping library refused).
    int StartPingAddr(tagQelPingParam* list, unsigned int listLen, unsigned int callId, QelPingCallBack* callback);

    // Given to the ping library; runs OnPingResultProc on the executor and
    // waits for it, so the library's items stay valid while they are read.
    static void PingResultCallBack(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos, unsigned int infoNum);
    // 0, or 1 for a report without items or when no records can be made.
    int OnPingResultProc(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos, unsigned int infoNum);

    void SetIsCanPing(bool value);

    // 0, 1, 2 to the library's 2, 3, 4; anything else to 2.
    static std::uint32_t ToKivAddrType(PingAddrType type);
    // 2, 3, 4 to 0, 1, 2; anything else to 0.
    static PingAddrType FromKivAddrType(std::uint32_t kind);

private:
    PingUtils() = default;
    // Hands the run's results to pingCallback, if any, and ends the run.
    void EndRun(unsigned int callId, tagQelPingResult* results, unsigned int count);

    bool isCanPing = true;  // false while a run is outstanding
    // The callback of the latest run not refused with 1000; the host owns it.
    QelPingCallBack* pingCallback = nullptr;
};

}  // namespace commonutil
