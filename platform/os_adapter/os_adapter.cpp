#include "os_adapter/os_adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <type_traits>

// The init functions build the pthread objects inside these opaque arrays, so a platform with a
// larger or more strictly aligned type must stop the build here instead of writing past the block.
static_assert(sizeof(pthread_mutex_t) <= sizeof(QMOS_Mutex::opaque), "pthread_mutex_t must fit QMOS_Mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(QMOS_Mutex), "QMOS_Mutex is not aligned enough");
static_assert(sizeof(sem_t) <= sizeof(QMOS_Sem::opaque), "sem_t must fit QMOS_Sem");
static_assert(alignof(sem_t) <= alignof(QMOS_Sem), "QMOS_Sem is not aligned enough");
// Handles cross the interface by plain assignment and static_cast, which keeps their value only
// between integral types of the same size.
static_assert(std::is_integral<pthread_t>::value && sizeof(pthread_t) == sizeof(QMOS_PthreadT),
              "QMOS_PthreadT must hold a pthread_t");

namespace {

// The object was created by placement new in an array of another type, hence the launder. It is
// valid only after QMOS_MutexInitRecursive has succeeded on the block.
pthread_mutex_t* AsMutex(QMOS_Mutex* mutex) { return std::launder(reinterpret_cast<pthread_mutex_t*>(mutex->opaque)); }
sem_t* AsSem(QMOS_Sem* sem) { return std::launder(reinterpret_cast<sem_t*>(sem->opaque)); }

// The listing handle is the DIR stream itself; QMOS_DIR is never defined.
DIR* AsDir(QMOS_DIR* dir) { return reinterpret_cast<DIR*>(dir); }

std::atomic<double> g_sleepScale{1.0};

// The sleep-hold seam. On the heap and never destroyed: held threads may
// still wait on it while the process exits.
struct SleepHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;  // guarded by mutex
};
// Checked first in QMOS_SleepMs, so that sleeps take no lock while no hold is set.
std::atomic<bool> g_sleepHoldArmed{false};
// Compared with the requested milliseconds, before the sleep scale is applied.
std::atomic<unsigned int> g_sleepHoldFromMs{0};

// A function-local static is built once, on first use, even when several threads arrive together.
SleepHold& TheSleepHold() {
    static SleepHold* const hold = new SleepHold;
    return *hold;
}

// A failure seam: after `skip` more calls pass, the next `count` fail.
// `armed` keeps the normal path free of the lock.
class FailureSeam {
public:
    // Each call replaces the plan before it, and negative values count as 0. Set(2, 1) lets two
    // calls pass, fails the third and lets the fourth pass; a count of 0 disarms the seam whatever
    // skip says.
    void Set(int skip, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        skip_ = skip > 0 ? skip : 0;
        count_ = count > 0 ? count : 0;
        armed_.store(count_ > 0, std::memory_order_release);
    }

    // Uses up the skipped calls first, then the failures. The last failure clears armed_, so later
    // calls return without the lock. Calls from all threads draw on the same counters.
    bool NextFails() {
        if (!armed_.load(std::memory_order_acquire)) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (count_ > 0) {
            if (--count_ == 0) {
                armed_.store(false, std::memory_order_release);
            }
            return true;
        }
        // Reached when another thread took the last failure, or Set disarmed the seam, between the
        // check of armed_ and the lock.
        return false;
    }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    int skip_ = 0;   // guarded by mutex_
    int count_ = 0;  // guarded by mutex_
};

FailureSeam g_allocationSeam;
FailureSeam g_threadStartSeam;
FailureSeam g_readSeam;

// Streams on which the read seam made a read fail, until they are closed.
// On the heap and never destroyed, like the other seams' state.
struct FailedStreams {
    std::mutex mutex;
    std::set<const std::FILE*> streams;  // guarded by mutex
};

FailedStreams& TheFailedStreams() {
    static FailedStreams* const failed = new FailedStreams;
    return *failed;
}

// The thread function returns an unsigned int, pthreads a void*: the
// trampoline carries the function to the new thread and the result back
// through pthread_join.
struct ThreadStart {
    QMOS_ThreadFunc fn;
    void* arg;
};

// Takes ownership of the ThreadStart released by QMOS_PthreadCreate. The block is copied out and
// freed before fn runs, so it does not stay allocated for the life of the thread.
void* ThreadTrampoline(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    const QMOS_ThreadFunc fn = start->fn;
    void* const arg = start->arg;
    start.reset();
    // Widened through uintptr_t to fit the pointer; QMOS_PthreadJoin narrows it back to the same
    // unsigned int.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(fn(arg)));
}

}  // namespace

// ---- Files --------------------------------------------------------------

QMOS_FILE* QMOS_Fopen(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::FILE* file = std::fopen(path, mode);
    if (file == nullptr) {
        return nullptr;
    }
    // A directory opens for reading but gives no data: callers expect a file.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        // Set after fclose, which may itself change errno.
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

int QMOS_Fclose(QMOS_FILE* file) {
    if (file == nullptr) {
        return EOF;
    }
    {
        FailedStreams& failed = TheFailedStreams();
        std::lock_guard<std::mutex> lock(failed.mutex);
        failed.streams.erase(file);
    }
    return std::fclose(file);
}

char* QMOS_Fgets(char* buffer, int size, QMOS_FILE* file) {
    if (buffer == nullptr || size <= 0 || file == nullptr) {
        return nullptr;
    }
    return std::fgets(buffer, size, file);
}

std::size_t QMOS_Fread(void* data, std::size_t size, std::size_t count, QMOS_FILE* file) {
    if (data == nullptr || file == nullptr) {
        return 0;
    }
    if (g_readSeam.NextFails()) {
        FailedStreams& failed = TheFailedStreams();
        std::lock_guard<std::mutex> lock(failed.mutex);
        failed.streams.insert(file);
        errno = EIO;
        return 0;
    }
    return std::fread(data, size, count, file);
}

int QMOS_Ferror(QMOS_FILE* file) {
    if (file == nullptr) {
        return 1;
    }
    if (std::ferror(file) != 0) {
        return 1;
    }
    FailedStreams& failed = TheFailedStreams();
    std::lock_guard<std::mutex> lock(failed.mutex);
    return failed.streams.count(file) != 0 ? 1 : 0;
}

std::size_t QMOS_Fwrite(const void* data, std::size_t size, std::size_t count, QMOS_FILE* file) {
    if (data == nullptr || file == nullptr) {
        return 0;
    }
    return std::fwrite(data, size, count, file);
}

int QMOS_Fprintf(QMOS_FILE* file, const char* format, ...) {
    if (file == nullptr || format == nullptr) {
        return -1;
    }
    va_list args;
    va_start(args, format);
    const int result = std::vfprintf(file, format, args);
    va_end(args);
    return result;
}

int QMOS_Fflush(QMOS_FILE* file) { return file == nullptr ? EOF : std::fflush(file); }

int QMOS_Fsync(QMOS_FILE* file) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // fsync reaches only what the kernel already holds, so bytes still in the stdio buffer must be
    // flushed first or they would be left out.
    if (std::fflush(file) != 0) {
        return -1;
    }
    return fsync(fileno(file)) == 0 ? 0 : -1;
}

int QMOS_Fseek(QMOS_FILE* file, long offset, int whence) {
    if (file == nullptr) {
        return -1;
    }
    return std::fseek(file, offset, whence);
}

long QMOS_Ftell(QMOS_FILE* file) { return file == nullptr ? -1L : std::ftell(file); }

int QMOS_Remove(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return std::remove(path);
}

int QMOS_Rename(const char* from, const char* to) {
    if (from == nullptr || to == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return std::rename(from, to);
}

namespace {

// open(2) flags for a stdio mode, or -1 for a mode stdio would refuse.
int OpenFlagsOf(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
    case 'r':
        flags = O_RDONLY;
        break;
    case 'w':
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case 'a':
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    default:
        return -1;
    }
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+') {
            // Swaps the access mode and keeps the other bits: "w+" turns O_WRONLY | O_CREAT |
            // O_TRUNC into O_RDWR | O_CREAT | O_TRUNC.
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        } else if (*c == 'x') {
            flags |= O_EXCL;
        } else if (*c != 'b') {
            return -1;
        }
    }
    return flags;
}

// errno for a file that is there but not a regular file.
int NotRegularErrno(mode_t mode) {
    // ELOOP is also what open gives for a link under O_NOFOLLOW, so both ways of meeting a link
    // report the same error. FIFOs, sockets and devices end up as EINVAL.
    if (S_ISLNK(mode)) {
        return ELOOP;
    }
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

// Opens path with `flags` as a regular file only: no link followed, no
// blocking on a FIFO, and the truncation of "w" done only once the file was
// found regular (and, with `ownedOnly`, to belong to the effective user:
// EPERM otherwise). -1 with errno otherwise.
int OpenRegular(const char* path, int flags, mode_t createMode, bool ownedOnly = false) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, createMode);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer (ENXIO).
        struct stat st;
        if (errno == ENXIO && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            errno = NotRegularErrno(st.st_mode);
        }
        return -1;
    }
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = NotRegularErrno(st.st_mode);
    } else if (ownedOnly && st.st_uid != geteuid()) {
        error = EPERM;
    } else {
        // Reads and writes of a regular file block as usual.
        const int fdFlags = fcntl(fd, F_GETFL);
        if (fdFlags < 0 || fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK) != 0 ||
            (truncate && ftruncate(fd, 0) != 0)) {
            error = errno;
        }
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// write may take fewer bytes than asked. With 10 bytes and a first write of 4, the pointer moves
// on by 4 and the loop goes on with the remaining 6. A size of 0 succeeds without a write.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

QMOS_FILE* FopenChecked(const char* path, const char* mode, bool ownedOnly) {
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const int flags = OpenFlagsOf(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = OpenRegular(path, flags, 0666, ownedOnly);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

QMOS_FILE* QMOS_FopenRegular(const char* path, const char* mode) { return FopenChecked(path, mode, false); }

QMOS_FILE* QMOS_FopenOwned(const char* path, const char* mode) { return FopenChecked(path, mode, true); }

int QMOS_CheckDirTrust(const char* path, unsigned int* owner, unsigned int* mode) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return QMOS_DIR_UNKNOWN;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        // "file/" names no directory.
        return errno == ENOTDIR ? QMOS_DIR_NOT_A_DIRECTORY : QMOS_DIR_UNKNOWN;
    }
    if (owner != nullptr) {
        *owner = static_cast<unsigned int>(st.st_uid);
    }
    if (mode != nullptr) {
        *mode = static_cast<unsigned int>(st.st_mode & 07777);
    }
    if (!S_ISDIR(st.st_mode)) {
        return QMOS_DIR_NOT_A_DIRECTORY;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return QMOS_DIR_FOREIGN_OWNER;
    }
    return (st.st_mode & S_IWOTH) != 0 ? QMOS_DIR_OTHERS_WRITABLE : QMOS_DIR_TRUSTED;
}

int QMOS_RemoveOwnedFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    // A path descriptor needs no read permission, never blocks and does not
    // follow a link at the last component.
    const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = NotRegularErrno(st.st_mode);
    } else if (st.st_uid != geteuid()) {
        error = EPERM;
    }
    close(fd);
    // Only what was looked at is removed: the name must still stand for
    // the same file.
    struct stat now;
    if (error == 0 && (lstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
        error = ENOENT;
    }
    if (error == 0 && unlink(path) != 0) {
        error = errno;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

namespace {

int InfoOf(int result, const struct stat& st, QMOS_FileInfo* info) {
    if (result != 0) {
        return -1;
    }
    info->id.dev = static_cast<std::uint64_t>(st.st_dev);
    info->id.ino = static_cast<std::uint64_t>(st.st_ino);
    info->size = static_cast<long>(st.st_size);
    return 0;
}

}  // namespace

int QMOS_FileInfoOf(QMOS_FILE* file, QMOS_FileInfo* info) {
    if (file == nullptr || info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    return InfoOf(fstat(fileno(file), &st), st, info);
}

long QMOS_AppendedFileSize(QMOS_FILE* file) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The stream writes in append mode, so moving the descriptor's offset
    // behind stdio's back changes where no write goes.
    const off_t end = lseek(fileno(file), 0, SEEK_END);
    return end < 0 ? -1 : static_cast<long>(end);
}

int QMOS_PathInfoOf(const char* path, QMOS_FileInfo* info) {
    if (path == nullptr || info == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    return InfoOf(lstat(path, &st), st, info);
}

int QMOS_GetFileKind(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return QMOS_FILE_UNKNOWN;
    }
    struct stat st;
    // lstat looks at the link itself, so a link to a regular file is reported as QMOS_FILE_OTHER.
    if (lstat(path, &st) != 0) {
        // Only ENOENT proves absence. Other errors, such as a directory that may not be searched,
        // give QMOS_FILE_UNKNOWN, which callers must not read as missing.
        return errno == ENOENT ? QMOS_FILE_MISSING : QMOS_FILE_UNKNOWN;
    }
    return S_ISREG(st.st_mode) ? QMOS_FILE_REGULAR : QMOS_FILE_OTHER;
}

int QMOS_ReplaceFile(const char* path, const void* data, std::size_t size, unsigned int newFileMode,
                     unsigned int flags) {
    if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) {
        errno = EINVAL;
        return QMOS_REPLACE_OPEN_FAILED;
    }
    struct stat old;
    bool replacing = lstat(path, &old) == 0;
    if (replacing && !S_ISREG(old.st_mode)) {
        errno = EINVAL;
        return QMOS_REPLACE_NOT_REGULAR;
    }
    if (!replacing && errno != ENOENT) {
        return QMOS_REPLACE_OPEN_FAILED;
    }
    if (replacing && (flags & QMOS_REPLACE_OWNED_ONLY) != 0 && old.st_uid != geteuid()) {
        errno = EPERM;
        return QMOS_REPLACE_NOT_OWNED;
    }
    std::string temporary = std::string(path) + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        return QMOS_REPLACE_OPEN_FAILED;
    }
    const auto discard = [&temporary](int result) {
        const int error = errno;
        (void)unlink(temporary.c_str());
        errno = error;
        return result;
    };
    // The temporary file, and so the new file, belongs to the caller: handing
    // it to the old file's owner would give whoever planted that file what
    // was written.
    const bool keepMode = replacing && (flags & QMOS_REPLACE_FIXED_MODE) == 0;
    const mode_t mode = keepMode ? (old.st_mode & 0777) : static_cast<mode_t>(newFileMode & 0777);
    bool written = fchmod(fd, mode) == 0;
    written = written && WriteAll(fd, data, size);
    written = written && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        return discard(QMOS_REPLACE_WRITE_FAILED);
    }
    // What stands at path may have changed since it was looked at; rename
    // replaces a link or file, never follows one, and fails on a directory.
    if (rename(temporary.c_str(), path) != 0) {
        return discard(QMOS_REPLACE_RENAME_FAILED);
    }
    // The rename is durable once the directory holding path is synced.
    const std::string target(path);
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    (void)QMOS_SyncDir(dir.c_str());
    return QMOS_REPLACE_DONE;
}

int QMOS_SyncDir(const char* dir) {
    if (dir == nullptr || *dir == '\0') {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int synced = fsync(fd);
    const int error = errno;
    close(fd);
    errno = error;
    return synced == 0 ? 0 : -1;
}

namespace {

// Takes an exclusive flock on fd, waiting at most waitMs times the sleep
// scale. flock cannot wait with a time-out: poll without blocking, with
// pauses that grow from 1 ms to 50 ms, until the deadline. The pauses are
// real time (not QMOS_SleepMs), so the sleep seams do not stretch them.
// 0, or an errno (ETIMEDOUT when the deadline passed).
int WaitForFlock(int fd, unsigned int waitMs) {
    const std::uint64_t deadline = QMOS_GetTickMs() + QMOS_ScaledMs(waitMs);
    long pauseMs = 1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return errno;
        }
        const std::uint64_t now = QMOS_GetTickMs();
        if (now >= deadline) {
            return ETIMEDOUT;
        }
        const std::uint64_t left = deadline - now;
        struct timespec pause;
        const long ms = static_cast<std::uint64_t>(pauseMs) < left ? pauseMs : static_cast<long>(left);
        pause.tv_sec = ms / 1000;
        pause.tv_nsec = (ms % 1000) * 1000000L;
        (void)nanosleep(&pause, nullptr);
        pauseMs = pauseMs < 25 ? pauseMs * 2 : 50;
    }
    return 0;
}

}  // namespace

int QMOS_LockFile(const char* path, unsigned int waitMs) {
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    const int fd = OpenRegular(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        return -1;
    }
    const int error = WaitForFlock(fd, waitMs);
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int QMOS_LockOpenFile(QMOS_FILE* file, unsigned int waitMs) {
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int error = WaitForFlock(fileno(file), waitMs);
    errno = error;
    return error == 0 ? 0 : -1;
}

void QMOS_UnlockOpenFile(QMOS_FILE* file) {
    if (file != nullptr) {
        (void)flock(fileno(file), LOCK_UN);
    }
}

void QMOS_UnlockFile(int lock) {
    // A negative value, as returned by a failed QMOS_LockFile, is ignored.
    if (lock >= 0) {
        (void)flock(lock, LOCK_UN);
        close(lock);
    }
}

int QMOS_Access(const char* path, int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return access(path, mode) == 0 ? 0 : -1;
}

int QMOS_MkDir(const char* path, unsigned int mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

char* QMOS_GetCwd(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    return getcwd(buffer, static_cast<std::size_t>(size));
}

// ---- Directories --------------------------------------------------------

QMOS_DIR* QMOS_OpenDir(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return reinterpret_cast<QMOS_DIR*>(opendir(path));
}

// The name is copied into the caller's buffer, so it outlives the next readdir. The end of the
// listing and a read error both return -1 with a null entry.
int QMOS_ReadDir_S(QMOS_DIR* dir, QMOS_DirEntry* buffer, QMOS_DirEntry** entry) {
    if (entry != nullptr) {
        *entry = nullptr;
    }
    if (dir == nullptr || buffer == nullptr || entry == nullptr) {
        return -1;
    }
    // readdir is safe on distinct streams; one stream is the caller's own.
    const struct dirent* found = readdir(AsDir(dir));
    if (found == nullptr) {
        return -1;
    }
    // Linux names are at most NAME_MAX (255) bytes, so they always fit.
    const std::size_t length = strnlen(found->d_name, sizeof buffer->name - 1);
    std::memcpy(buffer->name, found->d_name, length);
    buffer->name[length] = '\0';
    *entry = buffer;
    return 0;
}

int QMOS_CloseDir(QMOS_DIR* dir) { return dir == nullptr ? -1 : closedir(AsDir(dir)); }

// ---- Threads ------------------------------------------------------------

int QMOS_PthreadCreate(QMOS_PthreadT* handle, const void* attr, QMOS_ThreadFunc fn, void* arg) {
    // Thread attributes are not supported, so a non-null attr is refused instead of being ignored.
    if (handle == nullptr || attr != nullptr || fn == nullptr) {
        return EINVAL;
    }
    // Asked after the argument checks, so a call with bad arguments does not use up a planned
    // failure.
    if (g_threadStartSeam.NextFails()) {
        return EAGAIN;
    }
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{fn, arg});
    if (start == nullptr) {
        return ENOMEM;
    }
    pthread_t thread;
    // If this fails, the unique_ptr still owns the block and frees it. If it succeeds, the thread
    // may free the block before release() below runs, which is harmless because release() only
    // drops the pointer.
    const int result = pthread_create(&thread, nullptr, &ThreadTrampoline, start.get());
    if (result != 0) {
        return result;
    }
    start.release();  // the new thread owns it now
    *handle = thread;
    return 0;
}

int QMOS_PthreadJoin(QMOS_PthreadT handle, unsigned int* result) {
    void* value = nullptr;
    const int rc = pthread_join(static_cast<pthread_t>(handle), &value);
    // The result is written only after a successful join; callers that do not need it pass null.
    if (rc == 0 && result != nullptr) {
        *result = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(value));
    }
    return rc;
}

int QMOS_PthreadDetach(QMOS_PthreadT handle) { return pthread_detach(static_cast<pthread_t>(handle)); }

void QMOS_SleepMs(unsigned int ms) {
    // The acquire load pairs with the release store in QMOS_TestHoldSleeps, so a thread that sees
    // the hold armed also sees its threshold.
    if (g_sleepHoldArmed.load(std::memory_order_acquire) && ms >= g_sleepHoldFromMs.load()) {
        SleepHold& hold = TheSleepHold();
        std::unique_lock<std::mutex> lock(hold.mutex);
        // held is checked under the mutex, so a hold lifted in the meantime does not block. A
        // released thread then goes on to its normal scaled sleep.
        hold.released.wait(lock, [&] { return !hold.held; });
    }
    const double scale = g_sleepScale.load(std::memory_order_relaxed);
    const double ns = static_cast<double>(ms) * scale * 1e6;
    // A scale of 0 or below makes every sleep return at once, as does a product under one
    // nanosecond.
    if (!(ns >= 1.0)) {  // also catches NaN
        return;
    }
    // Far beyond any real time-out; keeps the conversion to time_t defined.
    constexpr double kMaxNs = 1e18;
    const double clamped = ns < kMaxNs ? ns : kMaxNs;
    struct timespec remaining;
    // Splits the time into whole seconds and the rest: 1500 ms at scale 1.0 is 1.5e9 ns, giving
    // tv_sec 1 and tv_nsec 500000000.
    remaining.tv_sec = static_cast<time_t>(clamped / 1e9);
    remaining.tv_nsec = static_cast<long>(std::fmod(clamped, 1e9));
    struct timespec request;
    do {
        // nanosleep stores the unslept time when a signal interrupts it, so each retry sleeps only
        // for what is left.
        request = remaining;
    } while (nanosleep(&request, &remaining) == -1 && errno == EINTR);
}

// ---- Mutexes and semaphores --------------------------------------------

int QMOS_MutexInitRecursive(QMOS_Mutex* mutex, int /*flags*/) {
    if (mutex == nullptr) {
        return EINVAL;
    }
    pthread_mutexattr_t attr;
    int result = pthread_mutexattr_init(&attr);
    if (result != 0) {
        return result;
    }
    result = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (result == 0) {
        // Placement new starts the life of the mutex inside the caller's block, which AsMutex
        // later relies on.
        result = pthread_mutex_init(new (mutex->opaque) pthread_mutex_t, &attr);
    }
    // The attributes matter only during init, so they can go whether or not it succeeded.
    pthread_mutexattr_destroy(&attr);
    return result;
}

int QMOS_MutexLock(QMOS_Mutex* mutex) { return mutex == nullptr ? EINVAL : pthread_mutex_lock(AsMutex(mutex)); }

int QMOS_MutexUnLock(QMOS_Mutex* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_unlock(AsMutex(mutex));
}

int QMOS_MutexDestroy(QMOS_Mutex* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_destroy(AsMutex(mutex));
}

int QMOS_SemInit(QMOS_Sem* sem, int shared, unsigned int value) {
    // Sharing between processes is not supported and is refused.
    if (sem == nullptr || shared != 0) {
        errno = EINVAL;
        return -1;
    }
    return sem_init(new (sem->opaque) sem_t, 0, value);
}

int QMOS_SemPost(QMOS_Sem* sem) {
    if (sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return sem_post(AsSem(sem));
}

int QMOS_SemWait(QMOS_Sem* sem) {
    if (sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int result;
    // Retried after a signal, so that a return of 0 always stands for one post taken.
    do {
        result = sem_wait(AsSem(sem));
    } while (result == -1 && errno == EINTR);
    return result;
}

int QMOS_SemDestroy(QMOS_Sem* sem) {
    if (sem == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return sem_destroy(AsSem(sem));
}

// ---- Time and random ----------------------------------------------------

std::uint64_t QMOS_GetSystemTime() {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return 0;
    }
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345 ms; the fraction of a
    // millisecond is cut off.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t QMOS_GetTickMs() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::uint64_t QMOS_ScaledMs(unsigned int ms) {
    const double scaled = static_cast<double>(ms) * g_sleepScale.load(std::memory_order_relaxed);
    if (!(scaled >= 1.0)) {  // also catches NaN
        return 0;
    }
    // Far beyond any real wait; keeps the conversion defined.
    constexpr double kMaxMs = 1e15;
    return static_cast<std::uint64_t>(scaled < kMaxMs ? scaled : kMaxMs);
}

std::uint32_t QMOS_Random() {
    std::uint32_t value = 0;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may deliver part of the bytes or be interrupted, so the loop goes on until all
    // four are filled or another error occurs.
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got == -1 && errno != EINTR) {
            break;
        }
    }
    if (filled < sizeof value) {
        // Only reached on kernels without getrandom: keep the function total
        // with a value that still varies from call to call.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The seconds go into the upper half and the nanoseconds into the lower. The shifts and
        // the multiplication below spread both over the low 32 bits, the only ones kept.
        std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 32);
        mix ^= mix >> 33;
        mix *= 0xff51afd7ed558ccdULL;
        mix ^= mix >> 33;
        // XOR keeps the effect of random bytes that did arrive before the failure.
        value ^= static_cast<std::uint32_t>(mix);
    }
    return value;
}

// ---- Memory -------------------------------------------------------------

void* QMOS_MemMallocS(std::size_t size, int /*flags*/, int /*line*/, const char* /*file*/) {
    // The seam counts calls to this function only, so a planned failure cannot strike the direct
    // malloc and new calls of other code.
    if (g_allocationSeam.NextFails()) {
        return nullptr;
    }
    // Callers read null as failure, so a zero-size request still gets a block.
    return std::malloc(size == 0 ? 1 : size);
}

void QMOS_MemFreeD(void* pointer, int /*line*/, const char* /*file*/) { std::free(pointer); }

void QMOS_MemFreeSetNullD(void** pointer, int /*line*/, const char* /*file*/) {
    // Clearing the caller's pointer makes a second call on the same variable harmless, since free
    // accepts null.
    if (pointer != nullptr) {
        std::free(*pointer);
        *pointer = nullptr;
    }
}

// ---- Strings ------------------------------------------------------------

std::size_t QMOS_StrLen(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

int QMOS_StrCmp(const char* a, const char* b) { return std::strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b); }

// A null text has no place a result could point into, so it gives null.
const char* QMOS_StrStr(const char* text, const char* part) {
    if (text == nullptr) {
        return nullptr;
    }
    return std::strstr(text, part == nullptr ? "" : part);
}

// Null stands both for a null text and for a character that does not occur.
const char* QMOS_StrrChr(const char* text, int ch) { return text == nullptr ? nullptr : std::strrchr(text, ch); }

// Returns a copy, which stays valid if the environment changes later. An unset variable and one
// set to nothing look the same to the caller.
std::string QMOS_GetEnv(const char* name) {
    const char* value = name == nullptr ? nullptr : std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// ---- Test seams ---------------------------------------------------------

void QMOS_TestSetSleepScale(double scale) { g_sleepScale.store(scale, std::memory_order_relaxed); }

double QMOS_TestGetSleepScale() { return g_sleepScale.load(std::memory_order_relaxed); }

// Arming the flag comes last, after held and the threshold are in place. Lifting the hold wakes
// every waiting thread; until then a held sleep does not return, so each hold needs a matching
// call with false.
void QMOS_TestHoldSleeps(bool hold, unsigned int fromMs) {
    SleepHold& state = TheSleepHold();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.held = hold;
    g_sleepHoldFromMs.store(fromMs);
    g_sleepHoldArmed.store(hold, std::memory_order_release);
    if (!hold) {
        state.released.notify_all();
    }
}

// Allocations and thread starts have separate seams, so planning failures for one does not disturb
// the counters of the other.
void QMOS_TestFailAllocations(int skip, int count) { g_allocationSeam.Set(skip, count); }

void QMOS_TestFailThreadStarts(int skip, int count) { g_threadStartSeam.Set(skip, count); }

void QMOS_TestFailReads(int skip, int count) { g_readSeam.Set(skip, count); }
