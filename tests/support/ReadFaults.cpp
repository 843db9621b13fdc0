#include "support/ReadFaults.h"

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace qeltest {
namespace {

std::mutex g_planLock;
std::string g_fileName;
long long g_fromOffset = 0;
int g_skipLeft = 0;
int g_timesLeft = 0;
std::atomic<int> g_failed{0};

sqlite3_vfs* g_inner = nullptr;
sqlite3_vfs g_vfs;

// Our file, followed in the same allocation by the inner VFS's file.
struct FaultFile {
    sqlite3_file base;
    const char* mainDbName;  // null for any other file; valid until closed
};
static_assert(sizeof(FaultFile) % 8 == 0, "the inner file must stay aligned");

sqlite3_file* Inner(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<FaultFile*>(file) + 1); }

bool EndsWith(const char* text, const std::string& end) {
    const std::size_t length = std::strlen(text);
    return !end.empty() && length >= end.size() && end.compare(0, end.size(), text + length - end.size()) == 0;
}

bool TakeFault(sqlite3_file* file, int amount, sqlite3_int64 offset) {
    const char* name = reinterpret_cast<FaultFile*>(file)->mainDbName;
    if (name == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(g_planLock);
    if (g_timesLeft <= 0 || offset + amount <= g_fromOffset || !EndsWith(name, g_fileName)) {
        return false;
    }
    if (g_skipLeft > 0) {
        --g_skipLeft;
        return false;
    }
    --g_timesLeft;
    ++g_failed;
    return true;
}

int Close(sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); }
int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    if (TakeFault(f, amount, offset)) {
        return SQLITE_IOERR_READ;
    }
    return Inner(f)->pMethods->xRead(Inner(f), data, amount, offset);
}
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    return Inner(f)->pMethods->xWrite(Inner(f), data, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Inner(f)->pMethods->xTruncate(Inner(f), size); }
int Sync(sqlite3_file* f, int flags) { return Inner(f)->pMethods->xSync(Inner(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Inner(f)->pMethods->xFileSize(Inner(f), size); }
int Lock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xLock(Inner(f), level); }
int Unlock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Inner(f)->pMethods->xFileControl(Inner(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Inner(f)->pMethods->xShmMap(Inner(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Inner(f)->pMethods->xShmUnmap(Inner(f), deleteFlag); }
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return Inner(f)->pMethods->xFetch(Inner(f), offset, amount, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return Inner(f)->pMethods->xUnfetch(Inner(f), offset, page);
}

// Version 3, as the default unix VFS's files are.
const sqlite3_io_methods kMethods = {3,       &Close,       &Read,      &Write,     &Truncate,
                                     &Sync,    &FileSize,    &Lock,      &Unlock,    &CheckReservedLock,
                                     &FileControl, &SectorSize, &DeviceCharacteristics, &ShmMap, &ShmLock,
                                     &ShmBarrier, &ShmUnmap,  &Fetch,     &Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    FaultFile* ours = reinterpret_cast<FaultFile*>(file);
    const int rc = g_inner->xOpen(g_inner, name, Inner(file), flags, outFlags);
    if (rc != SQLITE_OK || Inner(file)->pMethods == nullptr) {
        // SQLite then does not close it.
        file->pMethods = nullptr;
        return rc;
    }
    file->pMethods = &kMethods;
    ours->mainDbName = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? name : nullptr;
    return rc;
}

}  // namespace

void InstallReadFaults() {
    if (g_inner != nullptr) {
        return;
    }
    g_inner = sqlite3_vfs_find(nullptr);
    g_vfs = *g_inner;
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_inner->szOsFile;
    g_vfs.zName = "qeltest-read-faults";
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = &Open;
    sqlite3_vfs_register(&g_vfs, 1);
}

void FailReads(const std::string& fileName, long long fromOffset, int times, int skip) {
    std::lock_guard<std::mutex> guard(g_planLock);
    g_skipLeft = skip;
    g_fileName = fileName;
    g_fromOffset = fromOffset;
    g_timesLeft = times;
    g_failed = 0;
}

int FailedReads() { return g_failed; }

}  // namespace qeltest
