#include "cacheDB/SqliteInterfaceManager.h"

#include <string>

#include "cacheDB/KDTUtil.h"
#include "log/UtilLogger.h"

namespace commonutil {

namespace {

constexpr int kRandomBytes = 16;

// New dbRandom and salt, stored in a new key record. A database encrypted
// with the old material can no longer be opened; the bootstrap recreates it.
int CreateKeyMaterial(KDTUtil& kdt) {
    const std::string random = kdt.GetRealRandom(kRandomBytes);
    const std::string protectedRandom = kdt.EncryptRks(random);
    const std::string salt = kdt.GetRealRandom(kRandomBytes);
    if (random.empty() || protectedRandom.empty() || salt.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "generate random or encrypt failed!";
        return 1;
    }
    // Material that the record does not keep would give a key that the next
    // start cannot derive again.
    if (!kdt.SetKeyMaterial(random, salt, protectedRandom + "|" + salt)) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "store key record failed!";
        return 1;
    }
    return 0;
}

}  // namespace

SqliteInterfaceManager& SqliteInterfaceManager::getInst() {
    static SqliteInterfaceManager instance;
    return instance;
}

int SqliteInterfaceManager::CheckDBSaltKey() {
    KDTUtil& kdt = KDTUtil::getInst();
    const std::string line = kdt.ReadKeyRecord();
    if (line.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "localDBKey is empty!";
        return CreateKeyMaterial(kdt);
    }
    const std::string::size_type bar = line.find('|');
    if (bar == std::string::npos) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "localDBKey error!";
        return CreateKeyMaterial(kdt);
    }
    // The salt runs to the end of the line as read: a line end added to the
    // record later becomes part of it and so changes the derived key.
    const std::string salt = line.substr(bar + 1);
    const std::string plain = kdt.DecryptRks(line.substr(0, bar));
    if (plain.empty()) {
        QEL_LOG_ERROR("commonutil::SqliteInterfaceManager::CheckDBSaltKey") << "DecryptRks dbRandom failed!";
        return CreateKeyMaterial(kdt);
    }
    // The rewrite only refreshes the record with what it already holds (and
    // drops anything after its first line); the loaded material stays good
    // when it fails.
    if (!kdt.SetKeyMaterial(plain, salt, line)) {
        QEL_LOG_WARN("commonutil::SqliteInterfaceManager::CheckDBSaltKey")
            << "rewrite key record failed, the record is kept as it was";
    }
    return 0;
}

}  // namespace commonutil
