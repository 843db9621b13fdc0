/*
 * Turns a stored record line into the database key, and fresh random text into a new record.
 * Directories must be set first, since the record, lock and service paths are joined from them.
 * Between StartRKS and StopRKS a caller can recover text with DecryptRks, or make it with
 * GetRealRandom and protect it with EncryptRks. SetKeyMaterial then holds the text and salt that
 * GetPwdKeyFromKIV derives from. Failures come back as an empty string or false, so callers must
 * test results before using them.
 */
#include "cacheDB/KDTUtil.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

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
constexpr std::size_t kRksPathSize = 256;
// Serves both the record line and the hex text given to DecryptRks, each at most 639 characters
// plus the NUL.
constexpr std::size_t kRecordBufferSize = 640;
constexpr std::size_t kPlainBufferSize = 256;
constexpr int kDerivedKeyLength = 32;
// Changing the iteration count or the key length derives a different key from the same material,
// and existing databases would no longer open.
constexpr int kDeriveIterations = 4096;

}  // namespace

KDTUtil& KDTUtil::getInst() {
    // Allocated once and not deleted, so the object stays usable while other statics are destroyed
    // at exit.
    static KDTUtil* const instance = new KDTUtil;
    return *instance;
}

void KDTUtil::SetDbDir(const std::string& directory) { dbDir = directory; }

void KDTUtil::SetLogDir(const std::string& directory) { logDir = directory; }

std::string KDTUtil::GetDbDir() const { return dbDir; }

bool KDTUtil::IsFileExist(const std::string& path) const {
    return QMOS_GetFileKind(path.c_str()) != QMOS_FILE_MISSING;
}

bool KDTUtil::DeleteDBFile(const std::string& path) const { return win32::DeleteFileA(path.c_str()) == 1; }

// Plain concatenation: "/data/" gives "/data/sdkcache_config.db", while "/data" would give
// "/datasdkcache_config.db".
std::string KDTUtil::GetKeyRecordPath() const { return dbDir + kKeyRecordName; }

std::string KDTUtil::GetLockPath() const { return dbDir + kLockName; }

bool KDTUtil::ReadKeyRecord(std::string* line) const {
    // Cleared before anything can fail, so no early return leaves the caller's old text in place.
    line->clear();
    Wiped<unsigned char[kRecordBufferSize]> buffer;
    const std::string path = GetKeyRecordPath();
    QMOS_FILE* file = QMOS_FopenRegular(path.c_str(), "rb");
    if (file == nullptr) {
        const std::uint32_t error = win32::GetLastError();
        // Only a missing record counts as success with an empty line; a caller may then create
        // one, which after other errors would replace existing material.
        if (error == ENOENT) {
            return true;
        }
        QEL_LOG_ERROR("commonutil::KDTUtil::ReadKeyRecord") << "open key record failed, err = " << error;
        return false;
    }
    // Reading stops after the first line end, which stays in the text, or after 639 bytes.
    const bool read = QMOS_Fgets(buffer.chars(), static_cast<int>(kRecordBufferSize), file) != nullptr;
    // No line at all is an empty record only when the file simply ended.
    const bool failed = !read && std::ferror(file) != 0;
    // Taken before the close, which could overwrite the error of the read.
    const std::uint32_t error = win32::GetLastError();
    QMOS_Fclose(file);
    if (failed) {
        QEL_LOG_ERROR("commonutil::KDTUtil::ReadKeyRecord") << "read key record failed, err = " << error;
        return false;
    }
    *line = buffer.Text();
    return true;
}

bool KDTUtil::WriteKeyRecord(const std::string& line) const {
    const std::string path = GetKeyRecordPath();
    switch (QMOS_ReplaceFile(path.c_str(), line.data(), line.size())) {
    case QMOS_REPLACE_DONE:
        return true;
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

// Nothing here compares the line with the two values, so the caller must build it from the same
// text and salt. If they differ, the next start derives another key than this process used.
bool KDTUtil::SetKeyMaterial(const std::string& newDbRandom, const std::string& newSalt, const std::string& line) {
    const bool stored = WriteKeyRecord(line);
    dbRandom = newDbRandom;
    salt = newSalt;
    return stored;
}

int KDTUtil::StartRKS() {
    const std::string logFile = logDir + "rks_cache.log";
    const std::string storeFile = dbDir + "rksStore.dat";
    const std::string backupFile = dbDir + "rksStore_bak.dat";

    char logBuffer[kRksPathSize];
    char storeBuffer[kRksPathSize];
    char backupBuffer[kRksPathSize];
    ZeroFill(logBuffer);
    ZeroFill(storeBuffer);
    ZeroFill(backupBuffer);
    // The results are added up, so one test covers all three copies; each path may have at most
    // 255 characters. A failed copy is logged but does not stop the service from being started.
    int err = strcpy_s(logBuffer, kRksPathSize, logFile.c_str());
    err += strcpy_s(storeBuffer, kRksPathSize, storeFile.c_str());
    err += strcpy_s(backupBuffer, kRksPathSize, backupFile.c_str());
    if (err != 0) {
        // A path that did not fit is left empty; the service decides what
        // it can do without it.
        QEL_LOG_ERROR("commonutil::KDTUtil::StartRKS") << "strcpy_s error, err = " << err;
    }
    return kiv_rks_service_start(logBuffer, storeBuffer, backupBuffer);
}

int KDTUtil::StopRKS() { return kiv_rks_service_stop(); }

// Draws the bytes into one buffer and converts them to hex in a second. The result has two
// characters per byte: a count of 16 gives 32 characters.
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
    // The extra place is for the terminating NUL, so 16 bytes need 33.
    const int hexSize = 2 * count + 1;
    Wiped<unsigned char[]> hex(static_cast<std::size_t>(hexSize));
    if (!hex) {
        QEL_LOG_ERROR("commonutil::KDTUtil::GetRealRandom") << "pRandOut is null!";
        return std::string();
    }
    kiv_cvt_hex(random.bytes(), count, hex.chars(), hexSize);
    return std::string(hex.chars());
}

// Asks the service for the cipher size, encrypts into a buffer of that size and returns the bytes
// as hex, which can stand in a text record.
std::string KDTUtil::EncryptRks(const std::string& text) {
    Wiped<unsigned char[kPlainBufferSize]> plain;
    strcpy_s(plain.chars(), kPlainBufferSize, text.c_str());
    // Measured on the copy, so the length matches what the buffer really holds.
    const int length = static_cast<int>(QMOS_StrLen(plain.chars()));

    int cipherLength = 0;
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
    // Computed only after the encryption, because the call receives cipherLength by address and
    // may change it.
    const int hexSize = 2 * cipherLength + 1;
    Wiped<unsigned char[]> hex(static_cast<std::size_t>(hexSize));
    if (!hex) {
        QEL_LOG_ERROR("commonutil::KDTUtil::EncryptRks") << "ZOLT_MALLOC pcCipherString failed";
        return std::string();
    }
    kiv_cvt_hex(cipher.bytes(), cipherLength, hex.chars(), hexSize);
    return std::string(hex.chars());
}

// Reverses EncryptRks: hex to bytes, then bytes to the original text.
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
    int plainLength = static_cast<int>(kPlainBufferSize);
    // Two hex characters make one byte, so 512 characters are passed on as 256 bytes. plainLength
    // goes in as the capacity of the output buffer.
    if (kiv_rks_decrypt(cipher.bytes(), length / 2, plain.bytes(), &plainLength) != 0) {
        QEL_LOG_ERROR("commonutil::KDTUtil::DecryptRks") << "kiv_rks_decrypt failed.";
        return std::string();
    }
    return plain.Text();
}

std::string KDTUtil::GetPwdKeyFromKIV() const {
    // 32 bytes become 64 characters, plus the NUL: 65.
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
    // The characters of dbRandom and salt go in as they stand, without decoding any hex. A change
    // of letter case or an added line end would therefore derive another key.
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
    // This is a plain array, unlike the Wiped buffers, so it is cleared by hand, and only after
    // key has taken its copy.
    ZeroFill(hex);
    return key;
}

}  // namespace commonutil
