#include "CommonUtil.h"

#include <cstddef>

#include "base/ResultCodes.h"
#include "core/CommonUtilManager.h"
#include "core/ThreadExecQueue.h"
#include "core/TrackRecords.h"
#include "log/UtilLogger.h"
#include "safebnd/safebnd.h"

namespace commonutil {

CommonUtil& CommonUtil::getInst() {
    // Never destroyed, like every object the library's threads may reach.
    static CommonUtil* const instance = new CommonUtil;
    return *instance;
}

CommonUtil& CommonUtil::operator=(const CommonUtil& /*other*/) { return *this; }

int CommonUtil::InitCommonUtil(const tagQelUtilInitParam& param, GlobalCallback* callback) {
    CommonUtilManager* manager = CommonUtilManager::getInst();
    // The caller waits for the job, so the record stays valid while it runs.
    // Without an executor nothing ran: 1, as for a failed bootstrap, and
    // the one initialisation is still to come.
    return ThreadExecQueue::RunOr(kInitFailed,
                                  [manager, &param, callback] { return manager->InitCommonUtil(param, callback); });
}

int CommonUtil::SetLogPath(const std::string& path) {
    UtilLogger::SetLogPath(path);
    return kResultOk;
}

void CommonUtil::GetDeviceGuid(char* buffer, int& length) {
    if (buffer == nullptr) {
        return;
    }
    const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
    // A size of 0 or below is a buffer too small for anything: it is not
    // written at all (a negative int must never become a huge size_t).
    if (length > 0) {
        (void)strcpy_s(buffer, static_cast<std::size_t>(length), guid.c_str());
    }
    length = static_cast<int>(guid.size());
}

int CommonUtil::UTConfigPublicParam(const tagQelUtilPublicParam& param) {
    QEL_LOG_INFO("commonutil::CommonUtil::UTConfigPublicParam") << "[UT] UTConfigPublicParam start!";
    // Tracking gets the library's own device identifier, conference control
    // the host's deviceId.
    const std::string deviceGuid = CommonUtilManager::getInst()->GetDeviceGuid();
    TrackPublicContext context;
    FillTrackPublicContext(param, deviceGuid.c_str(), context);
    TerminalPublicParam terminal;
    FillTerminalPublicParam(param, terminal);
    (void)kiv_confctrl_set_terminal_public_param(&terminal);
    (void)Track_ConfigBrisaContextPublicParam(&context);
    return kResultOk;
}

int CommonUtil::UTAddUserTrack(const tagQelUtilSpecialParam& param) {
    TrackEventContext context;
    FillTrackEventContext(param, context);
    return Track_AddUserTrack(&context);
}

int CommonUtil::UTAddMediaTrack(const tagQelUtilSpecialParam& param) {
    TrackEventContext context;
    FillTrackEventContext(param, context);
    return Track_AddMediaTrack(&context);
}

int CommonUtil::UTStartEvent(const char* index, int length) {
    if (length < 1 || index == nullptr) {
        return kInvalidParam;
    }
    return Track_StartEvent(index);
}

int CommonUtil::UTFinishEvent(const char* index, int length, const tagQelUtilSpecialParam& param) {
    if (length < 1 || index == nullptr) {
        return kInvalidParam;
    }
    TrackEventContext context;
    FillTrackEventContext(param, context);
    return Track_FinishEvent(index, &context);
}

int CommonUtil::UTUploadData() {
    QEL_LOG_INFO("commonutil::CommonUtil::UTUploadData") << "[UT] end or leave conf, upload";
    (void)Track_UploadUserTrack();
    return kResultOk;
}

}  // namespace commonutil
