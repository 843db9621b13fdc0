// The library's main exported interface for hosts: initialisation, the log
// directory, the persistent device identifier, the usage-tracking calls and
// proxy detection.
// It has no data members; the one instance is reached through getInst.
// Every call may be made from any thread; initialisation and the cache
// work behind the device identifier run on the library's executor, the
// tracking and proxy calls on the caller's own thread.
#pragma once

#include <string>

#include "QelUtilCTypes.h"
#include "qel_utils_export.h"

namespace commonutil {

class GlobalCallback;
class GetProxyCompletedCallback;

class QEL_UTILS_API CommonUtil {
public:
    static CommonUtil& getInst();

    // There is nothing to copy: returns this object.
    CommonUtil& operator=(const CommonUtil& other);

    // Runs once per process: 0 success, 2 already initialised (every call
    // after the first, whatever the first one's outcome), 3 no record, else
    // the cache database bootstrap's code (1). `callback` is kept, not
    // owned; the host keeps it alive.
    int InitCommonUtil(const tagQelUtilInitParam& param, GlobalCallback* callback);
    // Moves the log files to `path` (reopening them when they are open).
    // Always 0.
    int SetLogPath(const std::string& path);
    // Copies the device identifier (64 characters) into buffer, NUL
    // included, when `length` (the buffer's size) holds it, and sets length
    // to the identifier's length: 64, or 0 when none could be had. A buffer
    // of 64 bytes or less receives the empty text (and nothing at all when
    // length is 0 or below). A null buffer changes nothing.
    void GetDeviceGuid(char* buffer, int& length);

    // Usage tracking. UTConfigPublicParam hands the device identifier (not
    // the record's deviceId) to tracking and the record itself to
    // conference control; 0 always.
    int UTConfigPublicParam(const tagQelUtilPublicParam& param);
    int UTAddUserTrack(const tagQelUtilSpecialParam& param);
    int UTAddMediaTrack(const tagQelUtilSpecialParam& param);
    // 19 when index is null or length below 1; else the tracking result.
    int UTStartEvent(const char* index, int length);
    int UTFinishEvent(const char* index, int length, const tagQelUtilSpecialParam& param);
    // Asks tracking to upload what it holds; 0 always.
    int UTUploadData();

    // Proxy detection. SetUserInfo stores the user's proxy and the URL that
    // the probes request (an empty text: the built-in default); 19 when
    // serverURL is null or length below 1, else 0. length is only tested.
    static int SetUserInfo(const tagQelUtilProxyInfo& proxy, const char* serverURL, int length);
    // Answers `callback` with the proxy to use: 0 when it was answered
    // before the return, 30001 when the answer follows on a detection thread
    // (within 10 seconds). A callback still waiting is replaced and never
    // called. Null: nobody is told.
    static int GetProxy(GetProxyCompletedCallback* callback);
    // Forgets what was learnt and asks again, as GetProxy. A null localIP
    // counts as empty; length is not used.
    static void NetworkChange(const char* localIP, int length, GetProxyCompletedCallback* callback);

private:
    CommonUtil() = default;
};

}  // namespace commonutil
