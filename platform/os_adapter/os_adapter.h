// OS adapter: files, directories, threads, locks, semaphores, time, random
// numbers, heap and string functions behind the QMOS_ names the library
// calls. Backed by stdio, POSIX directories, pthreads and POSIX semaphores.
//
// Every function is safe for concurrent use; the objects a caller owns (a
// file, a directory listing, a mutex or semaphore block) follow the usual
// rules of the C library for sharing between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// ---- Files --------------------------------------------------------------

// A file handle is a stdio stream. QMOS_Fopen fails with nullptr, a value no
// open handle takes.
using QMOS_FILE = std::FILE;

QMOS_FILE* QMOS_Fopen(const char* path, const char* mode);
int QMOS_Fclose(QMOS_FILE* file);  // 0 = closed
char* QMOS_Fgets(char* buffer, int size, QMOS_FILE* file);
// Fewer than `count` elements at the end of the file or on a read error;
// QMOS_Ferror tells which.
std::size_t QMOS_Fread(void* data, std::size_t size, std::size_t count, QMOS_FILE* file);
// Non-zero when a read or write of the stream has failed (its error
// indicator, or a failure of the read seam below).
int QMOS_Ferror(QMOS_FILE* file);
std::size_t QMOS_Fwrite(const void* data, std::size_t size, std::size_t count, QMOS_FILE* file);
int QMOS_Fprintf(QMOS_FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int QMOS_Fflush(QMOS_FILE* file);
// Flushes the stream and has the kernel write the file's data to the device
// (fsync). 0 = on disk; -1 with errno set otherwise.
int QMOS_Fsync(QMOS_FILE* file);
int QMOS_Fseek(QMOS_FILE* file, long offset, int whence);  // whence 0 start, 1 current, 2 end
long QMOS_Ftell(QMOS_FILE* file);
int QMOS_Remove(const char* path);
int QMOS_Rename(const char* from, const char* to);

// Opens `path` like QMOS_Fopen ("r", "w", "a", with "b", "+" and "x"), but
// only as a regular file, for files that other users or processes may have
// put in the library's directories: a symbolic link at the last component is
// not followed, a FIFO or device does not block the open, and nothing is
// created, truncated or read before the file was found regular. nullptr with
// errno on failure: ELOOP for a link, EISDIR for a directory, EINVAL for
// any other kind of file (FIFO, socket, device), or the open's own errno
// (ENOENT when missing, EACCES when not permitted).
QMOS_FILE* QMOS_FopenRegular(const char* path, const char* mode);
// The same, and the file must also belong to the effective user: a file of
// another owner is refused with EPERM before anything is read from it. For
// the files that hold key material, which another user must never have
// chosen.
QMOS_FILE* QMOS_FopenOwned(const char* path, const char* mode);

// Whether a directory may hold the library's secrets: it must belong to the
// effective user or to root, and others must not be able to write it (mode
// o+w, with or without the sticky bit), so that nobody else can plant or
// swap a file there. A group-writable directory is accepted. A link naming
// the directory is followed (the host chose the path).
enum QMOS_DirTrust {
    QMOS_DIR_TRUSTED = 0,
    QMOS_DIR_FOREIGN_OWNER = 1,     // owned by another user than the effective one or root
    QMOS_DIR_OTHERS_WRITABLE = 2,   // mode o+w
    QMOS_DIR_NOT_A_DIRECTORY = 3,
    QMOS_DIR_UNKNOWN = 4,           // it cannot be looked at; errno says why
};
// The verdict; *owner and *mode (when given) receive the directory's owner
// and permission bits (07777) whenever it could be looked at.
int QMOS_CheckDirTrust(const char* path, unsigned int* owner = nullptr, unsigned int* mode = nullptr);

// Removes `path` only when it is a regular file that belongs to the
// effective user; a link is not followed (nor removed), nothing is opened
// for reading or blocks. 0 = removed; -1 with errno otherwise: ENOENT,
// ELOOP / EISDIR / EINVAL as QMOS_FopenRegular, EPERM for another owner.
int QMOS_RemoveOwnedFile(const char* path);

// Which file a path or an open file is (device and inode) and its size, so
// that a caller can tell whether a path still names the file it holds open:
// another process may have renamed or removed it since.
struct QMOS_FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const QMOS_FileId& other) const { return dev == other.dev && ino == other.ino; }
    bool operator!=(const QMOS_FileId& other) const { return !(*this == other); }
};
struct QMOS_FileInfo {
    QMOS_FileId id;
    long size = 0;
};
// Of the file open in `file`, asked of the file (so that what other
// processes appended counts). 0, or -1 with errno.
int QMOS_FileInfoOf(QMOS_FILE* file, QMOS_FileInfo* info);
// Of what `path` names, its last component not followed. -1 with errno
// (ENOENT when nothing is there).
int QMOS_PathInfoOf(const char* path, QMOS_FileInfo* info);
// The size of the file open in `file`, what other processes appended
// included: its end, found by a seek of the descriptor, which is much
// cheaper than QMOS_FileInfoOf right after a write. For a stream opened for
// appending only (every write goes to the end whatever the offset); -1 with
// errno on failure.
long QMOS_AppendedFileSize(QMOS_FILE* file);

// What stands at a path, looked at without following a link at its last
// component.
enum QMOS_FileKind {
    QMOS_FILE_MISSING = 0,  // nothing (ENOENT)
    QMOS_FILE_REGULAR = 1,
    QMOS_FILE_OTHER = 2,    // a link, directory, FIFO, socket or device
    QMOS_FILE_UNKNOWN = 3,  // it cannot be told; errno says why (EACCES, ...)
};
int QMOS_GetFileKind(const char* path);

// How QMOS_ReplaceFile ended.
enum QMOS_ReplaceResult {
    QMOS_REPLACE_DONE = 0,
    QMOS_REPLACE_OPEN_FAILED = 1,    // the temporary file could not be made
    QMOS_REPLACE_WRITE_FAILED = 2,   // writing, syncing or closing it failed
    QMOS_REPLACE_RENAME_FAILED = 3,  // it could not take the file's place
    QMOS_REPLACE_NOT_REGULAR = 4,    // `path` is a link, directory, FIFO, ...
    QMOS_REPLACE_NOT_OWNED = 5,      // QMOS_REPLACE_OWNED_ONLY and `path` belongs to another user
};
// Options of QMOS_ReplaceFile, or-ed together.
enum QMOS_ReplaceFlags {
    QMOS_REPLACE_KEEP_MODE = 0,   // a replaced file keeps its mode (the default)
    QMOS_REPLACE_FIXED_MODE = 1,  // the file always gets `newFileMode`
    QMOS_REPLACE_OWNED_ONLY = 2,  // a file of another owner is left untouched (errno EPERM)
};
// Replaces the file at `path` with `size` bytes of `data` so that a reader
// sees the old file or the new one, never a part-written one, and two
// writers never take each other's temporary file: the bytes go into a
// temporary file of a unique name beside `path` (created exclusively, named
// `path` + "." + six characters), which gets the permission bits of the
// file it replaces, or `newFileMode` when there is none or
// QMOS_REPLACE_FIXED_MODE is given; it is synced, renamed over `path`, and
// the directory is synced. The new file always belongs to the effective
// user: a file is never handed to another owner, so what another user put
// there never receives what was written. Anything at `path` but a regular
// file is left untouched (QMOS_REPLACE_NOT_REGULAR, errno EINVAL). On failure
// the temporary file is removed, `path` is as it was, and errno tells why.
int QMOS_ReplaceFile(const char* path, const void* data, std::size_t size, unsigned int newFileMode = 0600,
                     unsigned int flags = QMOS_REPLACE_KEEP_MODE);

// Has the kernel write a directory's entries to the device, so that a
// rename or unlink in it survives a crash. 0 = synced; -1 with errno.
int QMOS_SyncDir(const char* dir);

// The one bound of every wait on another process (a lock file, a busy
// database, a pipe): a process stopped or hung while it holds something must
// never hang the callers of another. Counted from the waiting call's own
// start, and multiplied by the sleep scale (see the test seams below).
constexpr unsigned int QMOS_OTHER_PROCESS_WAIT_MS = 5000;

// An advisory lock across processes: opens (creating it with mode 0600) the
// lock file at `path`, as a regular file only (see QMOS_FopenRegular), and
// takes an exclusive flock on it. While another process holds it, it waits
// at most `waitMs` times the sleep scale (a scale or wait of 0 tries once),
// then fails with errno ETIMEDOUT. The descriptor (>= 0) is the lock; -1
// with errno on failure. QMOS_UnlockFile releases it and closes the file,
// which stays in place.
int QMOS_LockFile(const char* path, unsigned int waitMs = QMOS_OTHER_PROCESS_WAIT_MS);
void QMOS_UnlockFile(int lock);
// The same lock on a file already open, for work that processes sharing the
// file must do one at a time (rotating a shared log file): 0 once held, -1
// with errno (ETIMEDOUT) otherwise. QMOS_UnlockOpenFile releases it; closing
// the file does too.
int QMOS_LockOpenFile(QMOS_FILE* file, unsigned int waitMs);
void QMOS_UnlockOpenFile(QMOS_FILE* file);

// 0 when the path exists (mode 0) or grants the access asked; otherwise -1
// with errno set (ENOENT when the path does not exist).
int QMOS_Access(const char* path, int mode);
int QMOS_MkDir(const char* path, unsigned int mode);  // 0 = made, -1 = failure
char* QMOS_GetCwd(char* buffer, int size);            // nullptr on failure

// ---- Directories --------------------------------------------------------

// One entry of a listing; the name is its first field.
struct QMOS_DirEntry {
    char name[256];
};
struct QMOS_DIR;  // an open listing

QMOS_DIR* QMOS_OpenDir(const char* path);  // nullptr on failure
// 0 and *entry = buffer (filled) while entries remain; non-zero and
// *entry = nullptr at the end or on error. "." and ".." are listed too.
int QMOS_ReadDir_S(QMOS_DIR* dir, QMOS_DirEntry* buffer, QMOS_DirEntry** entry);
int QMOS_CloseDir(QMOS_DIR* dir);

// ---- Threads ------------------------------------------------------------

using QMOS_PthreadT = unsigned long;
using QMOS_ThreadFunc = unsigned int (*)(void*);

// Starts fn(arg) on a new joinable thread; attr must be null. 0 = started
// and *handle written.
int QMOS_PthreadCreate(QMOS_PthreadT* handle, const void* attr, QMOS_ThreadFunc fn, void* arg);
// Waits for the thread; *result (when given) receives fn's return value.
int QMOS_PthreadJoin(QMOS_PthreadT handle, unsigned int* result);
// Lets a thread whose handle nobody keeps release its resources at its end.
int QMOS_PthreadDetach(QMOS_PthreadT handle);
// Sleeps ms milliseconds, multiplied by the sleep scale (see seams below).
void QMOS_SleepMs(unsigned int ms);

// ---- Mutexes and semaphores --------------------------------------------

// Caller-owned storage for a mutex and a semaphore.
struct alignas(8) QMOS_Mutex {
    unsigned char opaque[72];
};
struct alignas(8) QMOS_Sem {
    unsigned char opaque[36];
};

// A recursive mutex: its owner may take it again while holding it. 0 = ready.
int QMOS_MutexInitRecursive(QMOS_Mutex* mutex, int flags);
int QMOS_MutexLock(QMOS_Mutex* mutex);
int QMOS_MutexUnLock(QMOS_Mutex* mutex);
int QMOS_MutexDestroy(QMOS_Mutex* mutex);

// A counting semaphore starting at `value`; shared must be 0. 0 = ready.
int QMOS_SemInit(QMOS_Sem* sem, int shared, unsigned int value);
int QMOS_SemPost(QMOS_Sem* sem);
int QMOS_SemWait(QMOS_Sem* sem);  // retries when interrupted by a signal
int QMOS_SemDestroy(QMOS_Sem* sem);

// ---- Time and random ----------------------------------------------------

std::uint64_t QMOS_GetSystemTime();  // wall-clock milliseconds since 1970
// Milliseconds of a clock that only moves forward (not wall-clock time),
// for deadlines.
std::uint64_t QMOS_GetTickMs();
// `ms` multiplied by the sleep scale, as a sleep or a bounded wait of `ms`
// would last; rounded down.
std::uint64_t QMOS_ScaledMs(unsigned int ms);
std::uint32_t QMOS_Random();         // from the kernel's random source

// ---- Memory -------------------------------------------------------------

// line and file name the caller's source place. nullptr on failure (or when
// the allocation-failure seam says so).
void* QMOS_MemMallocS(std::size_t size, int flags, int line, const char* file);
void QMOS_MemFreeD(void* pointer, int line, const char* file);
void QMOS_MemFreeSetNullD(void** pointer, int line, const char* file);

// ---- Strings (the C library's meaning; a null text counts as empty) -----

std::size_t QMOS_StrLen(const char* text);
int QMOS_StrCmp(const char* a, const char* b);
const char* QMOS_StrStr(const char* text, const char* part);
const char* QMOS_StrrChr(const char* text, int ch);

// ---- Environment --------------------------------------------------------

// The value of an environment variable, empty when it is not set.
std::string QMOS_GetEnv(const char* name);

// ---- Test seams ---------------------------------------------------------

// Every sleep of QMOS_SleepMs (and win32::Sleep) lasts ms * scale; 1.0 by
// default. Lets tests run long time-outs quickly.
void QMOS_TestSetSleepScale(double scale);
double QMOS_TestGetSleepScale();
// While held, every sleep of QMOS_SleepMs of at least fromMs milliseconds
// waits for the release before it begins, so a test decides when a
// time-out may start counting while short polls go on.
void QMOS_TestHoldSleeps(bool hold, unsigned int fromMs = 0);
// After `skip` more successful calls, the next `count` calls of
// QMOS_MemMallocS fail. (0, 0) turns the seam off.
void QMOS_TestFailAllocations(int skip, int count);
// The same for QMOS_PthreadCreate, which then returns EAGAIN.
void QMOS_TestFailThreadStarts(int skip, int count);
// The same for QMOS_Fread: a failing call reads nothing, sets errno to EIO
// and leaves QMOS_Ferror of its stream non-zero until the stream is closed,
// as a read error of the device would.
void QMOS_TestFailReads(int skip, int count);
