/*
 * Builds the cache database's key from a stored random text and salt, and looks after the files
 * that hold them. The directories must be set first, because the record, lock and key store paths
 * are all joined from them at the time of each call. A stored record is read by ReadKeyRecord and
 * its protected part recovered by DecryptRks; new material comes from GetRealRandom, is protected
 * by EncryptRks and goes to disk through SetKeyMaterial. SetKeyMaterial is also what fills the two
 * members that GetPwdKeyFromKIV derives the key from, so it has to run before any key is asked
 * for. Failures are reported by an empty string, false or a service code, not by exceptions of
 * this class.
 */
#include "cacheDB/KDTUtil.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/PathSeparator.h"
#include "base/Wiped.h"
#include "commonlib/commonlib.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "rks/rks.h"
#include "safebnd/safebnd.h"
#include "win32/win32.h"

namespace commonutil {

namespace {

constexpr const char* kKeyRecordName = "sdkcache_config.db";
constexpr const char* kLockName = "sdkcache.lock";
constexpr const char* kRksLogName = "rks_cache.log";
constexpr const char* kStoreName = "rksStore.dat";
constexpr const char* kBackupStoreName = "rksStore_bak.dat";
// The files the bootstrap replaces in the database directory; each
// replacement goes through a temporary "<name>.XXXXXX" beside it.
constexpr const char* kReplacedNames[] = {kStoreName, kBackupStoreName, kKeyRecordName};
// Must equal the number of X in the "<name>.XXXXXX" pattern, or leftovers are no longer
// recognised.
constexpr std::size_t kTemporarySuffixLength = 6;
// Counts the terminating NUL, so a path of up to 255 characters fits.
constexpr std::size_t kRksPathSize = 256;
// Shared by ReadKeyRecord for the whole line and by DecryptRks for the hex text, so protected text
// taken from a record that was read always fits the second buffer.
constexpr std::size_t kRecordBufferSize = 640;
constexpr std::size_t kPlainBufferSize = 256;
constexpr int kDerivedKeyLength = 32;
// Part of the key's definition, like the key length: with another value the same record yields
// another key, and existing databases no longer open.
constexpr int kDeriveIterations = 4096;

// Whether `name` is `base` + "." + six characters of a unique temporary
// name (letters and digits).
bool IsTemporaryOf(const std::string& name, const std::string& base) {
    // The length is compared first, which keeps the index of the dot in range. For "rksStore.dat"
    // (12 characters) only names of 12 + 1 + 6 = 19 characters pass, such as
    // "rksStore.dat.a1B2c3"; the store itself and a longer name like "rksStore.dat.backup1" do
    // not.
    if (name.size() != base.size() + 1 + kTemporarySuffixLength || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.') {
        return false;
    }
    for (std::size_t i = base.size() + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

KDTUtil& KDTUtil::getInst() {
    // Held through a pointer that is never deleted, so the object stays valid for code that runs
    // during static destruction.
    static KDTUtil* const instance = new KDTUtil;
    return *instance;
}

void KDTUtil::SetDbDir(const std::string& directory) { dbDir = directory; }

void KDTUtil::SetLogDir(const std::string& directory) { logDir = directory; }

std::string KDTUtil::GetDbDir() const { return dbDir; }

bool KDTUtil::CheckDbDirTrust() const {
    // An empty dbDir stands for the working directory. Only the calls that need a directory name
    // get "."; file names are joined to the empty string and so resolve to the same place.
    const std::string dir = dbDir.empty() ? "." : dbDir;
    unsigned int owner = 0;
    unsigned int mode = 0;
    const int trust = QMOS_CheckDirTrust(dir.c_str(), &owner, &mode);
    if (trust == QMOS_DIR_TRUSTED) {
        return true;
    }
    std::string reason;
    switch (trust) {
    case QMOS_DIR_FOREIGN_OWNER:
        reason = "belongs to another user (uid " + std::to_string(owner) + ")";
        break;
    case QMOS_DIR_OTHERS_WRITABLE: {
        char octal[8];
        // The mask leaves at most four octal digits, so text and NUL fit in 8 bytes: a directory
        // open to everyone with the sticky bit set prints as 1777, one without it as 0777.
        sprintf_s(octal, sizeof octal, "%04o", mode & 07777u);
        reason = std::string("is writable by others (mode ") + octal + ")";
        break;
    }
    case QMOS_DIR_NOT_A_DIRECTORY:
        reason = "is not a directory";
        break;
    default:
        reason = "can not be checked, err = " + std::to_string(win32::GetLastError());
        break;
    }
    QEL_LOG_ERROR("commonutil::KDTUtil::CheckDbDirTrust")
        << "database directory " << reason << ", nothing in it is used";
    return false;
}

void KDTUtil::RemoveLeftoverTemporaries() const {
    const std::string dir = dbDir.empty() ? "." : dbDir;
    QMOS_DIR* listing = QMOS_OpenDir(dir.c_str());
    // Cleaning up is best effort: a directory that cannot be listed is passed over without a log
    // line, and the caller is not told.
    if (listing == nullptr) {
        return;
    }
    QMOS_DirEntry buffer;
    QMOS_DirEntry* entry = nullptr;
    // Ends both at the last entry (result 0, entry null) and at a read error; after an error the
    // remaining entries are simply not visited.
    while (QMOS_ReadDir_S(listing, &buffer, &entry) == 0 && entry != nullptr) {
        const std::string name = entry->name;
        bool temporary = false;
        for (const char* base : kReplacedNames) {
            temporary = temporary || IsTemporaryOf(name, base);
        }
        if (!temporary) {
            continue;
        }
        // The name pattern alone does not decide: the removal call can still refuse the file, and
        // then the loop logs it and goes on with the next entry.
        if (QMOS_RemoveOwnedFile((dbDir + name).c_str()) == 0) {
            QEL_LOG_WARN("commonutil::KDTUtil::RemoveLeftoverTemporaries") << "removed leftover temporary file " << name;
        } else {
            QEL_LOG_WARN("commonutil::KDTUtil::RemoveLeftoverTemporaries")
                << "left " << name << " alone, err = " << win32::GetLastError();
        }
    }
    QMOS_CloseDir(listing);
}

bool KDTUtil::IsFileExist(const std::string& path) const {
    return QMOS_GetFileKind(path.c_str()) != QMOS_FILE_MISSING;
}

bool KDTUtil::DeleteDBFile(const std::string& path) const { return win32::DeleteFileA(path.c_str()) == 1; }

// Joined without adding a separator, unlike the paths in StartRKS: "/data/" gives
// "/data/sdkcache_config.db", while "/data" would give "/datasdkcache_config.db". SetDbDir
// therefore has to receive the trailing "/".
std::string KDTUtil::GetKeyRecordPath() const { return dbDir + kKeyRecordName; }

std::string KDTUtil::GetLockPath() const { return dbDir + kLockName; }

// The result and the line must be read together: true with an empty line means there is no
// material yet, while false with an empty line means a record may exist. Treating the second as
// the first would lead a caller to replace a key that is still needed.
bool KDTUtil::ReadKeyRecord(std::string* line) const {
    line->clear();
    Wiped<unsigned char[kRecordBufferSize]> buffer;
    const std::string path = GetKeyRecordPath();
    // A record of another user may hold material of that user's choosing:
    // it is neither read nor replaced.
    QMOS_FILE* file = QMOS_FopenOwned(path.c_str(), "rb");
    if (file == nullptr) {
        // Taken before anything is logged, since later calls may change the last error.
        const std::uint32_t error = win32::GetLastError();
        if (error == ENOENT) {
            return true;
        }
        if (error == EPERM) {
            QEL_LOG_ERROR("commonutil::KDTUtil::ReadKeyRecord")
                << kKeyRecordName << " belongs to another user, left untouched";
            return false;
        }
        QEL_LOG_ERROR("commonutil::KDTUtil::ReadKeyRecord") << "open key record failed, err = " << error;
        return false;
    }
    const bool read = QMOS_Fgets(buffer.chars(), static_cast<int>(kRecordBufferSize), file) != nullptr;
    // No line at all is an empty record only when the file simply ended.
    const bool failed = !read && std::ferror(file) != 0;
    // Saved before the file is closed, because closing may overwrite the error of the failed read.
    const std::uint32_t error = win32::GetLastError();
    QMOS_Fclose(file);
    if (failed) {
        QEL_LOG_ERROR("commonutil::KDTUtil::ReadKeyRecord") << "read key record failed, err = " << error;
        return false;
    }
    *line = buffer.Text();
    return true;
}

// Only QMOS_REPLACE_DONE counts as success. The other cases all return false and differ just in
// what they log, so a caller cannot tell them apart by the result.
bool KDTUtil::WriteKeyRecord(const std::string& line) const {
    const std::string path = GetKeyRecordPath();
    switch (QMOS_ReplaceFile(path.c_str(), line.data(), line.size(), 0600,
                             QMOS_REPLACE_FIXED_MODE | QMOS_REPLACE_OWNED_ONLY)) {
    case QMOS_REPLACE_DONE:
        return true;
    case QMOS_REPLACE_NOT_OWNED:
        QEL_LOG_ERROR("commonutil::KDTUtil::WriteKeyRecord")
            << kKeyRecordName << " belongs to another user, left untouched";
        return false;
    case QMOS_REPLACE_NOT_REGULAR:
        QEL_LOG_ERROR("commonutil::KDTUtil::WriteKeyRecord")
            << kKeyRecordName << " is not a regular file, left untouched";
        return false;
    case QMOS_REPLACE_OPEN_FAILED:
        QEL_LOG_ERROR("commonutil::KDTUtil::WriteKeyRecord")
            << "open temporary key record failed, err = " << win32::GetLastError();
        return false;
    case QMOS_REPLACE_WRITE_FAILED:
        QEL_LOG_ERROR("commonutil::KDTUtil::WriteKeyRecord")
            << "write temporary key record failed, err = " << win32::GetLastError();
        return false;
    default:
        QEL_LOG_ERROR("commonutil::KDTUtil::WriteKeyRecord")
            << "replace key record failed, err = " << win32::GetLastError();
        return false;
    }
}

// The line is written as given and not compared with the two values, so the caller must pass a
// line that holds the protected form of newDbRandom together with newSalt. After false, keys
// derived in this process use the new material although this call did not store it, and a later
// start may derive a different key.
bool KDTUtil::SetKeyMaterial(const std::string& newDbRandom, const std::string& newSalt, const std::string& line) {
    const bool stored = WriteKeyRecord(line);
    dbRandom = newDbRandom;
    salt = newSalt;
    return stored;
}

int KDTUtil::StartRKS() {
    const std::string logFile = WithTrailingSeparator(logDir) + kRksLogName;
    const std::string storeFile = WithTrailingSeparator(dbDir) + kStoreName;
    const std::string backupFile = WithTrailingSeparator(dbDir) + kBackupStoreName;

    char logBuffer[kRksPathSize];
    char storeBuffer[kRksPathSize];
    char backupBuffer[kRksPathSize];
    ZeroFill(logBuffer);
    ZeroFill(storeBuffer);
    ZeroFill(backupBuffer);
    // The results are added up, so the logged number is a sum and does not say which path was too
    // long; the log path is singled out by its empty buffer below.
    int err = strcpy_s(logBuffer, kRksPathSize, logFile.c_str());
    err += strcpy_s(storeBuffer, kRksPathSize, storeFile.c_str());
    err += strcpy_s(backupBuffer, kRksPathSize, backupFile.c_str());
    if (err != 0) {
        // A path that did not fit is left empty. The service refuses empty
        // store paths (the master key must not land elsewhere) and runs
        // without its own log when the log path is empty.
        QEL_LOG_ERROR("commonutil::KDTUtil::StartRKS") << "strcpy_s error, err = " << err;
        if (logBuffer[0] == '\0') {
            QEL_LOG_WARN("commonutil::KDTUtil::StartRKS")
                << kRksLogName << " path too long, the key service runs without its log file";
        }
    }
    // Called even when a path did not fit, which leaves the refusal, and its cause, to the
    // service.
    const int ret = kiv_rks_service_start(logBuffer, storeBuffer, backupBuffer);
    // A service that is already running is no error to log, but its code is still returned as it
    // is, so callers have to accept it besides 0.
    if (ret != 0 && ret != kiv::kRksAlreadyStarted) {
        char cause[kRksPathSize];
        ZeroFill(cause);
        if (kiv_rks_get_start_error(cause, static_cast<int>(sizeof cause)) == 0 && cause[0] != '\0') {
            QEL_LOG_ERROR("commonutil::KDTUtil::StartRKS") << "key service not started: " << cause;
        }
    }
    return ret;
}

int KDTUtil::StopRKS() { return kiv_rks_service_stop(); }

std::string KDTUtil::GetRealRandom(int count) {
    Wiped<unsigned char[]> random(static_cast<std::size_t>(count));
    if (!random) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetRealRandom") << "pRandBuf is null!";
        return std::string();
    }
    if (KIV_CPYPT_RealRandom(random.bytes(), count) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetRealRandom") << "KIV_CPYPT_RealRandom error!";
        return std::string();
    }
    // Two digits for each byte and the NUL: 16 random bytes need 33 characters and return a text
    // of 32.
    const int hexSize = 2 * count + 1;
    Wiped<unsigned char[]> hex(static_cast<std::size_t>(hexSize));
    if (!hex) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetRealRandom") << "pRandOut is null!";
        return std::string();
    }
    kiv_cvt_hex(random.bytes(), count, hex.chars(), hexSize);
    return std::string(hex.chars());
}

std::string KDTUtil::EncryptRks(const std::string& text) {
    Wiped<unsigned char[kPlainBufferSize]> plain;
    // The buffer takes at most 255 characters, and the text is treated as a C string, so it must
    // not contain a NUL.
    strcpy_s(plain.chars(), kPlainBufferSize, text.c_str());
    const int length = static_cast<int>(QMOS_StrLen(plain.chars()));

    int cipherLength = 0;
    // Asks for the size of the protected form first, since the buffer for it is allocated from the
    // answer.
    if (kiv_rks_get_ciper_len(length, &cipherLength) != 0 || cipherLength <= 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::EncryptRks") << "kiv_rks_get_ciper_len failed";
        return std::string();
    }
    Wiped<unsigned char[]> cipher(static_cast<std::size_t>(cipherLength));
    if (!cipher) {
        QEL_LOG_ERROR("commonutil::KDTUtil::EncryptRks") << "QMOS_MemMallocSetNull pucCipherText failed";
        return std::string();
    }
    if (kiv_rks_encrypt(plain.bytes(), length, cipher.bytes(), &cipherLength) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::EncryptRks") << "kiv_rks_encrypt failed";
        return std::string();
    }
    // Computed after the encryption, because cipherLength is passed to it by address and the value
    // left there is the one to convert. For DecryptRks to take the text back it may have at most
    // 639 digits, that is 319 protected bytes.
    const int hexSize = 2 * cipherLength + 1;
    Wiped<unsigned char[]> hex(static_cast<std::size_t>(hexSize));
    if (!hex) {
        QEL_LOG_ERROR("commonutil::KDTUtil::EncryptRks") << "ZOLT_MALLOC pcCipherString failed";
        return std::string();
    }
    kiv_cvt_hex(cipher.bytes(), cipherLength, hex.chars(), hexSize);
    return std::string(hex.chars());
}

std::string KDTUtil::DecryptRks(const std::string& hexText) {
    Wiped<unsigned char[kRecordBufferSize]> hex;
    strcpy_s(hex.chars(), kRecordBufferSize, hexText.c_str());
    const int length = static_cast<int>(QMOS_StrLen(hex.chars()));
    if (length == 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::DecryptRks") << "ciperText length is 0";
        return std::string();
    }
    // A text that is not hex leaves the bytes zeroed, which the service
    // then refuses.
    Wiped<unsigned char[kRecordBufferSize]> cipher;
    kiv_cvt_bin(hex.chars(), length, cipher.bytes(), static_cast<int>(kRecordBufferSize));

    Wiped<unsigned char[kPlainBufferSize]> plain;
    // Goes in as the room in the buffer and is passed by address, so it must be set before the
    // call.
    int plainLength = static_cast<int>(kPlainBufferSize);
    // Two hex digits make one byte: a text of 128 digits is handed over as 64 bytes.
    if (kiv_rks_decrypt(cipher.bytes(), length / 2, plain.bytes(), &plainLength) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::DecryptRks") << "kiv_rks_decrypt failed.";
        return std::string();
    }
    return plain.Text();
}

std::string KDTUtil::GetPwdKeyFromKIV() const {
    // 2 * 32 + 1 = 65: the 64 characters of the key and the NUL.
    constexpr std::size_t kHexSize = 2 * kDerivedKeyLength + 1;
    char hex[kHexSize];
    if (ZeroFill(hex) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetPwdKeyFromKIV") << "init aucHex error.";
    }
    Wiped<unsigned char[]> derived(kDerivedKeyLength);
    if (!derived) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetPwdKeyFromKIV") << "pucDerivedKey null!";
        return std::string();
    }
    if (ZeroFill(derived.bytes(), kDerivedKeyLength) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetPwdKeyFromKIV") << "init pucDerivedKey error.";
    }
    // Both texts go in as the bytes they are stored as, with no hex decoding: a dbRandom of 32 hex
    // digits counts as 32 bytes, not 16. Decoding either of them first would change the key.
    if (kiv_pkcs5_derivekey_ex(reinterpret_cast<const unsigned char*>(dbRandom.data()),
                               static_cast<int>(dbRandom.size()), kDeriveIterations, kDerivedKeyLength,
                               reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                               derived.bytes()) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetPwdKeyFromKIV") << "derive salt interface error.";
        return std::string();
    }
    // Upper-case hex, high half of each byte first: the key every database
    // made so far was opened with. The buffer has room for the NUL.
    (void)kiv_cvt_hex(derived.bytes(), kDerivedKeyLength, hex, static_cast<int>(kHexSize));
    std::string key(hex);
    // Clears the stack copy of the key, and has to follow the construction of the string, which
    // would otherwise be empty.
    ZeroFill(hex);
    return key;
}

}  // namespace commonutil
