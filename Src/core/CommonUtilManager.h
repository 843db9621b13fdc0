// The work behind CommonUtil: the one initialisation per process, the
// host's GlobalCallback, and the persistent device identifier (64
// characters of a 56-character alphabet, kept in the cache under
// "KEY_DEVICE_GUID").
//
// InitCommonUtil runs only on the executor's worker, so the initialisation
// count needs no lock. GetDeviceGuid may be called on any thread: its
// query, draw and store run as one executor job, so exactly one identifier
// is ever stored by this process; a new one is added only where none is
// stored and then read back, so processes that draw at the same moment on
// one database all end up with the one stored. `guidLock` guards
// `deviceGuid` and is never held while waiting for the executor. `callback`
// is written only by the initialisation job.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "QelUtilCTypes.h"

namespace commonutil {

class GlobalCallback;
class ProxyInfo;

// The alphabet of the device identifier: digits, upper case, "a" to "t".
// Constants, never destroyed: a job drawing an identifier may still run on
// the detached worker while the process exits.
constexpr char kDeviceGuidAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrst";
constexpr std::size_t kDeviceGuidAlphabetSize = sizeof kDeviceGuidAlphabet - 1;
constexpr int kDeviceGuidLength = 64;
constexpr char kDeviceGuidKey[] = "KEY_DEVICE_GUID";

class CommonUtilManager {
public:
    // Created on first use and never destroyed: the executor's jobs use it
    // until the process ends.
    static CommonUtilManager* getInst();

    CommonUtilManager(const CommonUtilManager&) = delete;
    CommonUtilManager& operator=(const CommonUtilManager&) = delete;

    // On the worker: 2 after the first call, 3 for a null record, else the
    // database bootstrap's code.
    int InitCommonUtil(const tagQelUtilInitParam& param, GlobalCallback* callback);
    // The same with the record by address, for callers whose record may be
    // missing (null gives 3); a reference can never be null.
    int InitCommonUtil(const tagQelUtilInitParam* param, GlobalCallback* callback);
    void SetGlobalCallback(GlobalCallback* callback);
    // Calls the host's OnUsingProxyChange on this thread when a callback is
    // stored.
    void NotifyUsingProxyChange(const ProxyInfo& proxy);
    // The identifier, read from the cache or drawn and stored on first
    // demand; empty when none could be stored (a later call tries again).
    std::string GetDeviceGuid();

private:
    CommonUtilManager() = default;
    ~CommonUtilManager() = default;

    // On the worker: the stored identifier, else a new one once it is
    // stored; empty when the store failed.
    std::string LoadOrCreateDeviceGuid();
    // On the worker: true with the stored identifier in guid when the cache
    // holds one.
    static bool QueryStoredDeviceGuid(std::string& guid);

    GlobalCallback* callback = nullptr;
    std::mutex guidLock;
    std::string deviceGuid;
};

// The version text fixed at build time, and the build's date and time in
// the compiler's forms ("Jun  6 2020", "14:27:33").
const char* LibraryVersionText();
const char* LibraryBuildDate();
const char* LibraryBuildTime();

}  // namespace commonutil
