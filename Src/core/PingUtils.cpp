/*
 * Carries ping runs between the host and the ping library, one at a time. A start copies the
 * host's targets into library entries, marks the run outstanding and submits it. The report
 * returns through a static callback, which moves to the executor, converts the items into host
 * records and passes them to the host's object. isCanPing and pingCallback tie the two halves
 * together: a start must set both before the library is called, and EndRun makes the next start
 * possible.
 */
#include "core/PingUtils.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "QelUtilCallbacks.h"
#include "base/ResultCodes.h"
#include "base/Wiped.h"
#include "core/ThreadExecQueue.h"
#include "log/UtilLogger.h"
#include "safebnd/safebnd.h"

namespace commonutil {

namespace {

// The host's address field need not hold a NUL: read it to its end at most.
std::string AddressText(const tagQelPingParam& target) {
    const char* begin = target.address;
    const char* end = begin + sizeof target.address;
    // std::find returns end when the field holds no NUL, so a full field is taken whole; the
    // characters a, b, NUL give "ab".
    return std::string(begin, std::find(begin, end, '\0'));
}

}  // namespace

PingUtils& PingUtils::getInst() {
    // The language initialises a local static once, even when several threads make the first call
    // together.
    static PingUtils* instance = new PingUtils;
    return *instance;
}

int PingUtils::StartPingAddr(tagQelPingParam* list, unsigned int listLen, unsigned int callId,
                             QelPingCallBack* callback) {
    if (!isCanPing) {
        QEL_LOG_ERROR("commonutil::PingUtils::StartPingAddr") << "ping result has not return, can not ping again!";
        return kPingOutstanding;
    }
    // A null list with length 0 passes: the loop below does not run, and the library's answer to
    // an empty run decides the result.
    if (list == nullptr && listLen != 0) {
        QEL_LOG_ERROR("commonutil::PingUtils::StartPingAddr") << "ping list is null, listLen = " << listLen;
        return kPingFailed;
    }
    // Stored after the outstanding check, so a refused start cannot redirect the report of the run
    // in progress, and before the library call, since the report may come during it.
    pingCallback = callback;

    // With nothrow a shortage of memory shows as null instead of an exception. isCanPing is still
    // true here, so this return has nothing to undo.
    std::unique_ptr<PingTargetEntry[]> entries(new (std::nothrow) PingTargetEntry[listLen]);
    if (entries == nullptr) {
        QEL_LOG_ERROR("commonutil::PingUtils::StartPingAddr") << "distribute space failed";
        return kPingFailed;
    }
    const std::size_t entriesSize = sizeof(PingTargetEntry) * listLen;
    (void)ZeroFill(entries.get(), entriesSize);
    for (unsigned int i = 0; i < listLen; ++i) {
        const tagQelPingParam& target = list[i];
        QEL_LOG_INFO("commonutil::PingUtils::StartPingAddr")
            << "[ " << i << " ] address = " << AddressText(target) << " , addrType = " << target.addrType
            << " , repeatTimes = " << target.repeatTimes << " , timeOut = " << target.timeOut
            << " , dataSize = " << target.dataSize << " , dSCP = " << target.dSCP;
        PingTargetEntry& entry = entries[i];
        entry.ulAddrType = ToKivAddrType(target.addrType);
        // Borrowed, not copied: the entry points into the host's list and is good only while that
        // list lives.
        entry.pszAddress = target.address;
        entry.ulRepeatTimes = target.repeatTimes;
        entry.ulTimeOut = target.timeOut;
        entry.ulDataSize = target.dataSize;
        entry.ulDSCP = target.dSCP;
    }

    // The run counts as outstanding before the library has it: a report
    // that comes at once must find it so and end it, not be overtaken.
    SetIsCanPing(false);
    // If the library reports on this same thread, the executor runs the conversion inline, and
    // isCanPing is true again before this call returns.
    const int started = kiv_ping_addr(entries.get(), listLen, callId, &PingUtils::PingResultCallBack);
    if (started != KIV_PING_OK) {
        // The library reports only the runs it has taken.
        QEL_LOG_ERROR("commonutil::PingUtils::StartPingAddr") << "kiv_ping_addr failed, result = " << started;
        // Without this the flag would stay false and later starts would be refused with
        // kPingOutstanding.
        SetIsCanPing(true);
        return kPingFailed;
    }
    return kResultOk;
}

void PingUtils::PingResultCallBack(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos, unsigned int infoNum) {
    QEL_LOG_INFO("commonutil::PingUtils::PingResultCallBack")
        << "PingResultCallBack start, callId = " << callId << " , infoNum = " << infoNum;
    (void)ThreadExecQueue::RunOr(kPingFailed, [callId, infos, infoNum] {
        // When the host's callback throws, the executor's job handler logs it and yields 1, so the
        // exception does not reach the library's thread.
        return PingUtils::getInst().OnPingResultProc(callId, infos, infoNum);
    });
}

// Each return comes after exactly one EndRun, so a report that cannot be converted still ends its
// run.
int PingUtils::OnPingResultProc(unsigned int callId, const tagPING_S_CALLBACK_INFO* infos, unsigned int infoNum) {
    if (infos == nullptr || infoNum == 0) {
        QEL_LOG_ERROR("commonutil::PingUtils::OnPingResultProc") << "ping result wrong!";
        // The host is told of the end of its run with no records: a null pointer and count 0.
        EndRun(callId, nullptr, 0);
        return kPingFailed;
    }
    std::unique_ptr<tagQelPingResult[]> records(new (std::nothrow) tagQelPingResult[infoNum]);
    if (records == nullptr) {
        QEL_LOG_ERROR("commonutil::PingUtils::OnPingResultProc") << "distribute space failed";
        EndRun(callId, nullptr, 0);
        return kPingFailed;
    }
    const std::size_t recordsSize = sizeof(tagQelPingResult) * infoNum;
    (void)ZeroFill(records.get(), recordsSize);
    for (unsigned int i = 0; i < infoNum; ++i) {
        const tagPING_S_CALLBACK_INFO& info = infos[i];
        // The library promises a host name in every item; a missing one is
        // logged and copied as the empty text.
        const char* hostname = info.pszHostname != nullptr ? info.pszHostname : "";
        QEL_LOG_INFO("commonutil::PingUtils::OnPingResultProc")
            << "[ " << i << " ] pszHostname = " << hostname << " , ulSendPacketNum = " << info.ulSendPacketNum
            << " , ulLossPacketNum = " << info.ulLossPacketNum << " , ulMaxDelayTime = " << info.ulMaxDelayTime
            << " , ulMinDelayTime = " << info.ulMinDelayTime << " , ulAvgDelayTime = " << info.ulAvgDelayTime;
        tagQelPingResult& record = records[i];
        record.addrType = FromKivAddrType(info.ulAddrType);
        // A name that does not fit is not copied: the field stays empty.
        (void)strcpy_s(record.hostname, sizeof record.hostname, hostname);
        record.sendPacketNum = info.ulSendPacketNum;
        record.lossPacketNum = info.ulLossPacketNum;
        record.maxDelayTime = info.ulMaxDelayTime;
        record.minDelayTime = info.ulMinDelayTime;
        record.avgDelayTime = info.ulAvgDelayTime;
    }
    // The records are freed when this method returns, so the host must copy what it wants to keep
    // during OnPingResult.
    EndRun(callId, records.get(), infoNum);
    return kResultOk;
}

void PingUtils::EndRun(unsigned int callId, tagQelPingResult* results, unsigned int count) {
    // The run ends also when the host's callback throws: otherwise every
    // later start would be refused as outstanding.
    if (pingCallback != nullptr) {
        try {
            pingCallback->OnPingResult(callId, results, count);
        } catch (...) {
            SetIsCanPing(true);
            // Passed on so that the executor's job handler can log it; the flag is already back.
            throw;
        }
    }
    // Raised only after the host's callback has returned: a start made from inside OnPingResult is
    // still refused with kPingOutstanding.
    SetIsCanPing(true);
}

void PingUtils::SetIsCanPing(bool value) {
    QEL_LOG_INFO("commonutil::PingUtils::SetIsCanPing") << "isCanPing from " << isCanPing << " >>>>>>>>>> to " << value;
    isCanPing = value;
}

std::uint32_t PingUtils::ToKivAddrType(PingAddrType type) {
    // Without a default label a compiler that checks enum switches can point out a new enumerator;
    // values outside the enum fall through to the return below.
    switch (type) {
    case PING_ADDR_TYPE_IPV4:
        return KIV_PING_ADDR_IPV4;
    case PING_ADDR_TYPE_IPV6:
        return KIV_PING_ADDR_IPV6;
    case PING_ADDR_TYPE_DOMAIN:
        return KIV_PING_ADDR_HOSTNAME;
    }
    return KIV_PING_ADDR_IPV4;
}

PingAddrType PingUtils::FromKivAddrType(std::uint32_t kind) {
    switch (kind) {
    case KIV_PING_ADDR_IPV4:
        return PING_ADDR_TYPE_IPV4;
    case KIV_PING_ADDR_IPV6:
        return PING_ADDR_TYPE_IPV6;
    case KIV_PING_ADDR_HOSTNAME:
        return PING_ADDR_TYPE_DOMAIN;
    // The library's kind is a plain integer, so unknown values need an answer: 7, for example,
    // becomes PING_ADDR_TYPE_IPV4.
    default:
        return PING_ADDR_TYPE_IPV4;
    }
}

}  // namespace commonutil
