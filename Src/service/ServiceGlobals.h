// The process-wide state of the message service and the lifetime guard of
// its one service object.
//
// The object is shared: the guard (a mutex over `g_pCommonUtilService`) is
// held only to create, read or clear that pointer, never across a dispatch,
// a join or a callback. Every user (an export, the worker) takes a
// shared_ptr for the duration of its use, so an object stays alive while
// anybody still uses it: after the worker has retired it, new users find no
// object (or a newer one), and the object is destroyed by whoever drops the
// last reference — normally the worker at its end, or a dispatch that was
// still running then. Deferred proxy answers hold the object weakly and
// lock it only while they reply, so they may be that last user too; once it
// is gone they are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "QelUtilCallbacks.h"

class CommonUtilService;

// Set to ask the running worker to end; cleared before a worker is started.
extern std::atomic<std::uint32_t> g_bServiceStop;
// True on the service worker's own thread.
extern thread_local bool t_onServiceWorker;

// The live service object, or null.
std::shared_ptr<CommonUtilService> AcquireService();
// The live service object, created when there is none (exactly once when
// several threads ask at the same time).
std::shared_ptr<CommonUtilService> AcquireOrCreateService();
// Called by a worker at its end: the object it served is no longer handed
// out (unless another object has taken its place).
void RetireService(const std::shared_ptr<CommonUtilService>& service);

// The GlobalCallback handed to the core's initialisation. It lives for the
// whole process and forwards to whichever service object is alive when a
// notification comes, so the core never holds a pointer to a destroyed
// service object.
commonutil::GlobalCallback* ServiceGlobalCallback();

// Test seam: how AcquireOrCreateService makes a new object (null restores
// plain construction).
void SetServiceFactoryForTest(std::function<std::shared_ptr<CommonUtilService>()> factory);
