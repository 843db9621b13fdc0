// The key-management service: protects short texts with a master key that
// lives in a key store on disk (and its backup), so that a text protected in
// one process can be recovered in a later one. Encrypt and decrypt work only
// between start and stop. Safe for concurrent use.
#pragma once

namespace kiv {
constexpr int kRksAlreadyStarted = 254;
constexpr int kRksErrNotStarted = 1;
constexpr int kRksErrParam = 2;
constexpr int kRksErrStore = 3;    // no store can be read or written
constexpr int kRksErrCipher = 4;   // protection or recovery failed (tampered, wrong key)
constexpr int kRksErrBufSmall = 5;
constexpr int kRksErrLogFile = 6;  // the log path names a link, directory, FIFO or device

// Size of the buffers callers keep the three paths in: a path must be
// non-empty and shorter than this.
constexpr int kRksPathBufferSize = 256;
}  // namespace kiv

// Loads the 32-byte master key from the store, else from the backup
// (repairing the store), else, when neither file exists, creates both
// (each replaced as a whole through QMOS_ReplaceFile, always mode 0600 and
// owned by the effective user). A store or backup that exists but is not
// valid, with no valid copy left, refuses the start (kRksErrStore) rather
// than replace the key that older texts need. So does a store or backup
// that is not a regular file (a link is never followed, a FIFO never waited
// on), belongs to another user, or cannot be read at all: it is left
// untouched and nothing is written. An empty store path, or any path that
// does not fit kRksPathBufferSize, gives kRksErrParam with nothing written
// anywhere. An empty (or null) log path starts the service without a log
// file; one naming anything but a regular file gives kRksErrLogFile.
// Returns 0, kRksAlreadyStarted (the running service and its key are kept),
// or an error. The log file receives start, stop and errors, never key
// bytes.
int kiv_rks_service_start(const char* logFile, const char* storeFile, const char* backupStoreFile);
// Why the last start of the process was refused, for the caller's own log:
// one line naming the file by its name alone (not its directory) and the
// error, for example "cannot write rksStore.dat: No space left on device";
// empty after a start that succeeded. Cut to fit `size` bytes with the NUL.
// 0, or kRksErrParam for no buffer.
int kiv_rks_get_start_error(char* text, int size);
int kiv_rks_service_stop();

// Size of the protected form of a text of plainLen bytes: plainLen + 29
// (layout version byte, 12-byte nonce, AES-256-GCM cipher text, 16-byte tag).
// Works whether or not the service is started.
int kiv_rks_get_ciper_len(int plainLen, int* cipherLen);
// *outLen holds the output capacity on entry and the bytes written on
// success (unchanged on failure). A tampered protected text, or one made
// under another master key, gives kRksErrCipher.
int kiv_rks_encrypt(const unsigned char* plain, int plainLen, unsigned char* out, int* outLen);
int kiv_rks_decrypt(const unsigned char* cipher, int cipherLen, unsigned char* out, int* outLen);

// ---- Test seam ----------------------------------------------------------
// A non-zero result makes every later start return it without starting; 0
// restores normal starts.
void kiv_rks_TestSetStartResult(int result);
