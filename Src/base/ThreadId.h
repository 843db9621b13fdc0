// The calling thread's id as the int that log stamps and the database
// connections' per-thread map take. Safe on any thread.
#pragma once

#include "win32/win32.h"

namespace commonutil {

// The kernel's id of the calling thread.
inline int GetCurrentThreadIdInt() { return static_cast<int>(win32::GetCurrentThreadId()); }

}  // namespace commonutil
