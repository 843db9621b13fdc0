/* The library's C face: the message service. A host starts the service,
   hands it JSON request texts, polls for reply and notification texts,
   gives each back with FreeExportMsg, and stops the service again. Every
   plain export forwards to its twin with the prefix CommonUtil; both are
   exported with C linkage. All of them may be called from any thread. */
#pragma once

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#include "qel_utils_export.h"

/* 0 when the service worker runs (started now or before), else the
   platform's thread-creation result (12 when the service object could not
   be made; 16 when called from within a request the worker handles while
   a ServiceShutDown waits for that worker). Reuses the service object a
   ProcessRecvMsg made. */
QEL_UTILS_API int ServiceStartup(void);
/* Stops the worker and waits for it; requests still queued are not handled
   and replies not yet taken are gone. Does nothing when no worker runs.
   Called from within a request the worker handles, it does not wait.
   Not to be called from a library callback that runs on the library's own
   worker (QelPingCallBack::OnPingResult): the request in hand may be
   waiting for that worker. */
QEL_UTILS_API void ServiceShutDown(void);
/* Queues a copy of `length` bytes of `text` (no NUL needed) for the worker;
   dropped without a trace when there is no service object (before the
   first ServiceStartup or ProcessRecvMsg, and after ServiceShutDown), the
   text is empty or the queue is full. */
QEL_UTILS_API void RecvMsgImport(const char* text, uint32_t length);
/* Hands out the oldest reply or notification text; false when there is
   none. The text belongs to the host until it calls FreeExportMsg. */
QEL_UTILS_API bool SendMsgExport(char** out);
/* Releases a text that SendMsgExport handed out; null is ignored. */
QEL_UTILS_API void FreeExportMsg(char* text);
/* Handles one NUL-terminated request on the calling thread, creating the
   service object (but no worker) when there is none; its reply is
   collected with SendMsgExport like any other. */
QEL_UTILS_API void ProcessRecvMsg(const char* text);

QEL_UTILS_API int CommonUtilServiceStartup(void);
QEL_UTILS_API void CommonUtilServiceShutDown(void);
QEL_UTILS_API void CommonUtilRecvMsgImport(const char* text, uint32_t length);
QEL_UTILS_API bool CommonUtilSendMsgExport(char** out);
QEL_UTILS_API void CommonUtilFreeExportMsg(char* text);
QEL_UTILS_API void CommonUtilProcessRecvMsg(const char* text);

#ifdef __cplusplus
}
#endif
