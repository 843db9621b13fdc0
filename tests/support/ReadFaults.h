// A fault injector for the reads of SQLite database files: read errors of
// the device, on real files, for the library's own connections. Installed,
// it wraps the process's default SQLite VFS and becomes the default itself,
// so every connection opened afterwards reads through it. State is per
// process: arm it in the (forked) process that is to meet the fault.
#pragma once

#include <string>

namespace qeltest {

// Idempotent.
void InstallReadFaults();
// Of the reads of a main database file whose path ends in `fileName` that
// reach `fromOffset` or beyond, the next `skip` succeed and the `times`
// after them fail with SQLITE_IOERR_READ without reading. A `times` of 0
// disarms it.
void FailReads(const std::string& fileName, long long fromOffset, int times, int skip = 0);
// The reads failed since the last FailReads.
int FailedReads();

}  // namespace qeltest
