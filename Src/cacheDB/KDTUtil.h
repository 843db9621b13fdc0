// Owns the key material of the cache database and the paths it lives under.
// The material is a random text (dbRandom) kept on disk only in the form the
// key-management service protects, and a clear salt; both sit in one line of
// "sdkcache_config.db" in the database directory. The database key is
// derived from them anew at every start and never stored.
//
// Runs only inside the database bootstrap, on the thread that calls it (the
// executor's worker); no lock. Protect and recover work only while the
// key-management service is started (StartRKS .. StopRKS). Nothing here ever
// logs dbRandom, the salt or the derived key.
#pragma once

#include <string>

namespace commonutil {

class KDTUtil {
public:
    static KDTUtil& getInst();

    KDTUtil(const KDTUtil&) = delete;
    KDTUtil& operator=(const KDTUtil&) = delete;

    // Stored as given; the bootstrap passes them with a trailing "/" when
    // they are not empty, and every file name is joined on as it is.
    void SetDbDir(const std::string& directory);
    void SetLogDir(const std::string& directory);
    std::string GetDbDir() const;

    // Whether the database directory (the working directory when dbDir is
    // empty) may be used at all: it must belong to the effective user or
    // root and not be writable by others, or another user could plant the
    // key stores or the key record there (or links where the database puts
    // its journal). false with an error line saying why; then nothing in it
    // may be touched.
    bool CheckDbDirTrust() const;
    // Removes the temporary files that a process killed while it replaced
    // the key stores or the key record left behind (one of them may hold
    // the master key): regular files of the effective user named after one
    // of those files, a dot and six characters. Anything else, another
    // user's file among it, is left alone. Run under the bootstrap lock, so
    // that no replacement of another process is under way.
    void RemoveLeftoverTemporaries() const;

    // true when anything stands at path, a link included (it is not
    // followed), or when that cannot be told; false only when nothing is
    // there. What exists must never be taken for missing and replaced.
    bool IsFileExist(const std::string& path) const;
    // Deletes a regular file only; true when it was deleted.
    bool DeleteDBFile(const std::string& path) const;

    std::string GetKeyRecordPath() const;
    // The lock file that serialises the bootstrap of the database directory
    // across processes: dbDir + "sdkcache.lock".
    std::string GetLockPath() const;
    // The record's first line (at most 639 bytes, a line end included) in
    // *line; empty when there is no record (ENOENT) or it is empty. false
    // (logged, *line empty) when a record exists but cannot be read: no
    // permission, not a regular file (a link is not followed, a FIFO not
    // waited on), a file of another user, an I/O error. Such a record is
    // neither missing nor unusable, and must be left as it is.
    bool ReadKeyRecord(std::string* line) const;
    // Replaces the record with `line`, exactly its bytes, no line end. The
    // line goes to a temporary file beside the record, is synced and renamed
    // over it, so a crash leaves the old record or the new one, never a
    // truncated one. The record is always the effective user's, mode 0600;
    // a record of another user is not replaced. false (and the old record
    // as it was) on any failure.
    bool WriteKeyRecord(const std::string& line) const;
    // Writes the record, then keeps dbRandom and salt for the rest of the
    // process. The material is kept even when the record could not be
    // written; the result says whether it was.
    bool SetKeyMaterial(const std::string& dbRandom, const std::string& salt, const std::string& line);

    // kiv_rks_service_start's and kiv_rks_service_stop's results. The start
    // gets the log file and both stores under the directories with the
    // trailing-separator rule applied. Both store paths must fit the
    // service's buffers; a log path that does not is left empty, and the
    // service then runs without its log. A refused start logs its cause.
    int StartRKS();
    int StopRKS();

    // Hex text of `count` random bytes, empty on failure.
    std::string GetRealRandom(int count);
    // Hex text of the service's protected form of `text`, empty on failure.
    std::string EncryptRks(const std::string& text);
    // The text that `hexText` protects, empty on failure.
    std::string DecryptRks(const std::string& hexText);

    // The 64-character database key derived from the material, empty on
    // failure.
    std::string GetPwdKeyFromKIV() const;

private:
    KDTUtil() = default;
    ~KDTUtil() = default;

    std::string dbRandom;
    std::string salt;
    std::string dbDir;
    std::string logDir;
};

}  // namespace commonutil
