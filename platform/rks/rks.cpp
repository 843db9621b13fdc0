#include "rks/rks.h"

#include "os_adapter/os_adapter.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kKeySize = 32;

// Key store file (frozen: a change loses every protected text):
//   "QRKS" | version 1 | 32-byte master key | SHA-256 of the 37 bytes before.
constexpr unsigned char kStoreMagic[4] = {'Q', 'R', 'K', 'S'};
constexpr unsigned char kStoreVersion = 1;
constexpr std::size_t kStoreBodySize = sizeof kStoreMagic + 1 + kKeySize;
constexpr std::size_t kStoreSize = kStoreBodySize + 32;

// Protected text (frozen): version 1 | 12-byte nonce | cipher text | 16-byte
// GCM tag. The version byte is authenticated as additional data.
constexpr unsigned char kLayoutVersion = 1;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kOverhead = 1 + kNonceSize + kTagSize;

// Process-wide service state; every field is guarded by `mutex`. Created on
// the heap and never destroyed, so no exit-time destructor can race a thread
// still calling in.
struct Service {
    std::mutex mutex;
    bool started = false;
    unsigned char key[kKeySize] = {};
    std::string logFile;  // kept after stop, so late calls can still report; empty: no log
    std::string lastError;  // why the last start was refused; empty after a start that succeeded
};

Service& TheService() {
    static Service* service = new Service;
    return *service;
}

// Appends one line to the service's log; a log that cannot be opened as a
// regular file (missing directory, no permission, or something planted
// since the start looked at it) is skipped, never followed or waited on.
// Never given key bytes. Requires the service mutex.
void Log(const Service& s, const char* level, const std::string& text) {
    if (s.logFile.empty()) {
        return;
    }
    QMOS_FILE* file = QMOS_FopenRegular(s.logFile.c_str(), "ab");
    if (file == nullptr) {
        return;
    }
    const std::uint64_t ms = QMOS_GetSystemTime();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    QMOS_Fprintf(file, "%s.%03u [%s] %s\r\n", stamp, static_cast<unsigned>(ms % 1000), level, text.c_str());
    QMOS_Fclose(file);
}

// Bytes that are wiped when they go out of scope.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    ~SecretBytes() {
        if (!bytes_.empty()) {
            OPENSSL_cleanse(bytes_.data(), bytes_.size());
        }
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

bool CheckValue(const unsigned char* body, unsigned char* digest) {
    unsigned int len = 0;
    return EVP_Digest(body, kStoreBodySize, digest, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

enum class StoreState {
    kValid,
    kMissing,     // nothing at the path
    kInvalid,     // a regular file that was read and is no well-formed store
    kNotRegular,  // a link, directory, FIFO or device: never read, replaced or followed
    kForeign,     // a regular file of another user: never read or replaced
    kUnreadable,  // it cannot be opened or read now (permission, I/O)
};

// The last component of a path: the cause handed to the caller names the
// file, not the directories above it.
std::string FileName(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Logs a reason the start is refused and keeps it as the start's cause.
// Requires the service mutex.
void Refuse(Service& s, const std::string& logText, const std::string& cause) {
    Log(s, "ERROR", logText);
    if (s.lastError.empty()) {
        s.lastError = cause;
    }
}

// Reads a store file into `key`. Only a file that was read and proved
// malformed is kInvalid; what could not be read at all is told apart (and
// logged), so that it is never taken for a damaged store and replaced.
// Requires the service mutex.
StoreState ReadStore(Service& s, const std::string& path, unsigned char* key) {
    // Only a store of the effective user is read: a store another user put
    // there holds a master key of that user's choosing.
    QMOS_FILE* file = QMOS_FopenOwned(path.c_str(), "rb");
    if (file == nullptr) {
        if (errno == ENOENT) {
            return StoreState::kMissing;
        }
        const int error = errno;
        if (error == EPERM) {
            Refuse(s, "key store " + path + " belongs to another user; left untouched",
                   FileName(path) + " belongs to another user");
            return StoreState::kForeign;
        }
        if (QMOS_GetFileKind(path.c_str()) == QMOS_FILE_OTHER) {
            Refuse(s, "key store " + path + " is not a regular file (a link, directory, FIFO or device); left untouched",
                   FileName(path) + " is not a regular file");
            return StoreState::kNotRegular;
        }
        Refuse(s, "key store " + path + " cannot be opened: " + std::strerror(error) + "; left untouched",
               "cannot open " + FileName(path) + ": " + std::strerror(error));
        return StoreState::kUnreadable;
    }
    // Read through the descriptor, so that no stdio buffer ever holds the
    // key.
    const int fd = fileno(file);
    SecretBytes content(kStoreSize + 1);  // one spare byte reveals a longer file
    std::size_t got = 0;
    bool failed = false;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    const int error = errno;
    QMOS_Fclose(file);
    if (failed) {
        Refuse(s, "key store " + path + " cannot be read: " + std::strerror(error) + "; left untouched",
               "cannot read " + FileName(path) + ": " + std::strerror(error));
        return StoreState::kUnreadable;
    }
    unsigned char digest[32];
    if (got != kStoreSize || std::memcmp(content.data(), kStoreMagic, sizeof kStoreMagic) != 0 ||
        content.data()[sizeof kStoreMagic] != kStoreVersion || !CheckValue(content.data(), digest) ||
        CRYPTO_memcmp(digest, content.data() + kStoreBodySize, sizeof digest) != 0) {
        return StoreState::kInvalid;
    }
    std::memcpy(key, content.data() + sizeof kStoreMagic + 1, kKeySize);
    return StoreState::kValid;
}

// Replaces the store file as a whole (see QMOS_ReplaceFile): a crash leaves
// either the old store or the new one, never a torn file. The store is
// always the effective user's, readable by that user only, whatever mode
// the file it replaces had; a store of another user is left untouched.
// false with errno on failure.
bool WriteStore(const std::string& path, const unsigned char* key) {
    SecretBytes content(kStoreSize);
    std::memcpy(content.data(), kStoreMagic, sizeof kStoreMagic);
    content.data()[sizeof kStoreMagic] = kStoreVersion;
    std::memcpy(content.data() + sizeof kStoreMagic + 1, key, kKeySize);
    if (!CheckValue(content.data(), content.data() + kStoreBodySize)) {
        errno = EINVAL;
        return false;
    }
    return QMOS_ReplaceFile(path.c_str(), content.data(), content.size(), 0600,
                            QMOS_REPLACE_FIXED_MODE | QMOS_REPLACE_OWNED_ONLY) == QMOS_REPLACE_DONE;
}

// Brings the master key into s.key. Requires the service mutex.
int LoadOrCreateKey(Service& s, const std::string& store, const std::string& backup) {
    SecretBytes backupKey(kKeySize);
    const StoreState storeState = ReadStore(s, store, s.key);
    const StoreState backupState =
        storeState == StoreState::kValid ? ReadStore(s, backup, backupKey.data()) : ReadStore(s, backup, s.key);
    const auto unusable = [](StoreState state) {
        return state == StoreState::kNotRegular || state == StoreState::kForeign || state == StoreState::kUnreadable;
    };
    if (unusable(storeState) || unusable(backupState)) {
        // Whatever stands there may be the only copy of the key older texts
        // need, or someone else's file: nothing is read through it, written
        // over it or created beside it.
        Log(s, "ERROR", "key store " + store + " or its backup " + backup + " cannot be used: start refused");
        return kiv::kRksErrStore;
    }

    if (storeState == StoreState::kValid) {
        // A backup holding another valid key is left alone: which key older
        // texts need cannot be told, and the store is the one in use.
        if (backupState != StoreState::kValid) {
            Log(s, "WARN", "backup key store " + backup + " is missing or invalid, rewriting it");
            if (!WriteStore(backup, s.key)) {
                Log(s, "ERROR", "cannot write backup key store " + backup);
            }
        }
        Log(s, "INFO", "service started, master key loaded from " + store);
        return 0;
    }
    if (backupState == StoreState::kValid) {
        Log(s, "WARN", "key store " + store + " is missing or invalid, repairing it from " + backup);
        if (!WriteStore(store, s.key)) {
            Log(s, "ERROR", "cannot write key store " + store);
        }
        Log(s, "INFO", "service started, master key loaded from " + backup);
        return 0;
    }
    if (storeState == StoreState::kInvalid || backupState == StoreState::kInvalid) {
        // A new key here would silently make every text protected with the
        // old one unrecoverable; the damaged files are left for inspection.
        Refuse(s,
               "key store " + store + " or its backup " + backup +
                   " exists but cannot be read, and no valid copy remains: start refused",
               FileName(store) + " or " + FileName(backup) + " is damaged and no valid copy remains");
        return kiv::kRksErrStore;
    }
    if (RAND_bytes(s.key, kKeySize) != 1) {
        Refuse(s, "cannot draw a new master key", "cannot draw a new master key");
        return kiv::kRksErrStore;
    }
    if (!WriteStore(store, s.key)) {
        const int error = errno;
        Refuse(s, "cannot write key store " + store + ": " + std::strerror(error) + ": start refused",
               "cannot write " + FileName(store) + ": " + std::strerror(error));
        return kiv::kRksErrStore;
    }
    if (!WriteStore(backup, s.key)) {
        Log(s, "ERROR", "cannot write backup key store " + backup);
    }
    Log(s, "INFO", "service started, new master key created in " + store);
    return 0;
}

struct GcmCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using GcmCtx = std::unique_ptr<EVP_CIPHER_CTX, GcmCtxFree>;

GcmCtx NewGcm(bool encrypt, const unsigned char* key, const unsigned char* nonce) {
    GcmCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt ? 1 : 0) != 1) {
        return GcmCtx();
    }
    int unused = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &unused, &kLayoutVersion, 1) != 1) {
        return GcmCtx();
    }
    return ctx;
}

std::atomic<int> g_forcedStartResult{0};

bool Fits(const char* path) {
    return ::strnlen(path, kiv::kRksPathBufferSize) < static_cast<std::size_t>(kiv::kRksPathBufferSize);
}

bool IsUsablePath(const char* path) { return path != nullptr && path[0] != '\0' && Fits(path); }

// The global cause text, for a refusal before the service state is taken.
void SetCause(const std::string& cause) {
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastError = cause;
}

}  // namespace

int kiv_rks_service_start(const char* logFile, const char* storeFile, const char* backupStoreFile) {
    if (const int forced = g_forcedStartResult.load()) {
        return forced;
    }
    // Callers copy each path into a buffer of kRksPathBufferSize bytes and
    // pass an empty text when it does not fit; a store path that did is
    // refused before anything is written, so that the key never lands under
    // a cut or empty name (the working directory). The log is only a log:
    // without its path the service runs without one.
    if (!IsUsablePath(storeFile) || !IsUsablePath(backupStoreFile) || (logFile != nullptr && !Fits(logFile))) {
        SetCause("a key store path is empty or longer than " + std::to_string(kiv::kRksPathBufferSize - 1) +
                 " characters");
        return kiv::kRksErrParam;
    }
    const bool withLog = logFile != nullptr && logFile[0] != '\0';
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.started) {
        Log(s, "WARN", "service already started");
        return kiv::kRksAlreadyStarted;
    }
    s.lastError.clear();
    if (withLog && QMOS_GetFileKind(logFile) == QMOS_FILE_OTHER) {
        // Nothing is written through a link or into a FIFO, and a start
        // without its log would leave its errors unreported.
        s.lastError = FileName(logFile) + " is not a regular file";
        return kiv::kRksErrLogFile;
    }
    s.logFile = withLog ? logFile : "";
    const int rc = LoadOrCreateKey(s, storeFile, backupStoreFile);
    if (rc != 0) {
        OPENSSL_cleanse(s.key, sizeof s.key);
        return rc;
    }
    s.started = true;
    return 0;
}

int kiv_rks_service_stop() {
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
        return kiv::kRksErrNotStarted;
    }
    OPENSSL_cleanse(s.key, sizeof s.key);
    s.started = false;
    Log(s, "INFO", "service stopped");
    return 0;
}

int kiv_rks_get_ciper_len(int plainLen, int* cipherLen) {
    if (cipherLen == nullptr || plainLen < 0 || plainLen > INT_MAX - kOverhead) {
        return kiv::kRksErrParam;
    }
    *cipherLen = plainLen + kOverhead;
    return 0;
}

int kiv_rks_encrypt(const unsigned char* plain, int plainLen, unsigned char* out, int* outLen) {
    if ((plain == nullptr && plainLen > 0) || plainLen < 0 || plainLen > INT_MAX - kOverhead || out == nullptr ||
        outLen == nullptr) {
        return kiv::kRksErrParam;
    }
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
        Log(s, "ERROR", "kiv_rks_encrypt called while the service is not started");
        return kiv::kRksErrNotStarted;
    }
    if (*outLen < plainLen + kOverhead) {
        Log(s, "ERROR", "kiv_rks_encrypt: output buffer too small");
        return kiv::kRksErrBufSmall;
    }
    unsigned char nonce[kNonceSize];
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        Log(s, "ERROR", "kiv_rks_encrypt: cannot draw a nonce");
        return kiv::kRksErrCipher;
    }
    GcmCtx ctx = NewGcm(true, s.key, nonce);
    unsigned char* body = out + 1 + kNonceSize;
    int len = 0;
    int finalLen = 0;
    static const unsigned char kEmpty[1] = {0};
    if (!ctx || EVP_EncryptUpdate(ctx.get(), body, &len, plain != nullptr ? plain : kEmpty, plainLen) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plainLen) != 1) {
        OPENSSL_cleanse(out, static_cast<std::size_t>(plainLen + kOverhead));
        Log(s, "ERROR", "kiv_rks_encrypt: cipher failure");
        return kiv::kRksErrCipher;
    }
    out[0] = kLayoutVersion;
    std::memcpy(out + 1, nonce, kNonceSize);
    *outLen = plainLen + kOverhead;
    return 0;
}

int kiv_rks_decrypt(const unsigned char* cipher, int cipherLen, unsigned char* out, int* outLen) {
    if (cipher == nullptr || cipherLen < 0 || out == nullptr || outLen == nullptr) {
        return kiv::kRksErrParam;
    }
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
        Log(s, "ERROR", "kiv_rks_decrypt called while the service is not started");
        return kiv::kRksErrNotStarted;
    }
    if (cipherLen < kOverhead || cipher[0] != kLayoutVersion) {
        Log(s, "ERROR", "kiv_rks_decrypt: not a protected text");
        return kiv::kRksErrCipher;
    }
    const int plainLen = cipherLen - kOverhead;
    if (*outLen < plainLen) {
        Log(s, "ERROR", "kiv_rks_decrypt: output buffer too small");
        return kiv::kRksErrBufSmall;
    }
    // GCM yields clear bytes before the tag is checked; they stay in a work
    // buffer until the tag proves them genuine.
    SecretBytes work(static_cast<std::size_t>(plainLen) + 1);
    const unsigned char* body = cipher + 1 + kNonceSize;
    unsigned char tag[kTagSize];
    std::memcpy(tag, body + plainLen, kTagSize);
    GcmCtx ctx = NewGcm(false, s.key, cipher + 1);
    int len = 0;
    int finalLen = 0;
    if (!ctx || EVP_DecryptUpdate(ctx.get(), work.data(), &len, body, plainLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), work.data() + len, &finalLen) != 1) {
        Log(s, "ERROR", "kiv_rks_decrypt: authentication failed (tampered text or another master key)");
        return kiv::kRksErrCipher;
    }
    if (plainLen > 0) {
        std::memcpy(out, work.data(), static_cast<std::size_t>(plainLen));
    }
    *outLen = plainLen;
    return 0;
}

int kiv_rks_get_start_error(char* text, int size) {
    if (text == nullptr || size <= 0) {
        return kiv::kRksErrParam;
    }
    Service& s = TheService();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::size_t room = static_cast<std::size_t>(size) - 1;
    const std::size_t length = s.lastError.size() < room ? s.lastError.size() : room;
    std::memcpy(text, s.lastError.data(), length);
    text[length] = '\0';
    return 0;
}

void kiv_rks_TestSetStartResult(int result) { g_forcedStartResult.store(result); }
