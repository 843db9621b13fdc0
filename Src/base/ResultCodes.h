// The result codes that callers see: the int results of the class face
// (CommonUtil, CommonUtilPrivateManager), of the C exports, and the "result"
// member of the message service's replies. Hosts rely on these values, so
// each is named once here and never changes.
// Results that a platform library produces (the tracking calls, the cipher,
// thread creation) pass through unchanged and are not listed.
//
// Constants only; includes nothing, so every layer of Src/ may include it.
#pragma once

namespace commonutil {

// Success, wherever a call or a reply gives an int result.
constexpr int kResultOk = 0;

// Cache calls of CommonUtilPrivateManager and SqliteInterfaceManager, and
// the cache database bootstrap (InitDB, CheckDBSaltKey).
constexpr int kCacheOk = kResultOk;
// The bootstrap failed, an add changed no row, a query found no row, or a
// delete did not run.
constexpr int kCacheFailed = 1;
// A null pointer, an empty key for a by-key match, or a keyType other than
// by-key and all rows.
constexpr int kCacheInvalidArgument = 10000;
// The database is not initialised ("DB not init"): before a successful
// bootstrap, for the rest of a process whose bootstrap failed, and without
// an executor to run the job.
constexpr int kCacheNotInitialised = 10001;

// CommonUtil::InitCommonUtil (and command 1), besides success and the
// bootstrap's own code.
constexpr int kInitAlreadyDone = 2;  // every call after the first, whatever its outcome
constexpr int kInitNoRecord = 3;     // no initialisation record; uses up the one initialisation
// No executor ran the initialisation: answered as a failed bootstrap, and
// the one initialisation is still to come.
constexpr int kInitFailed = kCacheFailed;

// A text argument refused: UTStartEvent and UTFinishEvent with a null index
// or a length below 1; SetUserInfo with a null detection URL, a length below
// 1 or a URL longer than a probe carries; command 6 also when a proxy text
// does not fit its field.
constexpr int kInvalidParam = 19;

// CommonUtilPrivateManager::StartPingAddr.
constexpr int kPingOutstanding = 1000;  // an earlier run has not reported yet
// The run was not started (no list for a non-zero length, no memory, the
// ping library refused, no executor); also a report without items or
// without memory for its records.
constexpr int kPingFailed = 1;

// CommonUtil::GetProxy: the answer follows on a detection thread.
constexpr int COMMONUTIL_E_ERR_PROXY_UNFINISH = 30001;

// Buffer forms of encryption and decryption: no output buffer, a text too
// long or a buffer too small, no memory, Base64 failed, or the text form did
// not fit. The cipher's own non-zero codes pass unchanged.
constexpr int kEncryptFailed = 1;

// ServiceStartup, besides success and the platform's thread-creation result.
constexpr int kStartupNoMemory = 12;  // the service object could not be made
// Called by the worker itself while a ServiceShutDown waits for that worker
// to end.
constexpr int kStartupWorkerEnding = 16;

// "result" of a reply that refuses the request or whose work failed: "param"
// or a member it needs missing or of another type (commands 1 to 5, 12 and
// 13), an initialisation path that does not fit (command 1), the exception
// reply, and an auto-start change that failed (command 12). Other replies
// carry the core's result unchanged.
constexpr int kReplyFailed = 1;

}  // namespace commonutil
