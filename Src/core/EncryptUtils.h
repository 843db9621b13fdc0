// Keeps short secrets in memory in a form that is not clear text: AES with a
// key and IV drawn once per process, Base64-encoded. A text form decrypts
// only inside the process that made it. Safe for concurrent use: the key and
// IV are written once at creation and only read afterwards.
#pragma once

#include <string>

namespace commonutil {

class EncryptUtils {
public:
    static EncryptUtils& getInst();

    EncryptUtils(const EncryptUtils&) = delete;
    EncryptUtils& operator=(const EncryptUtils&) = delete;

    // Room for the text form of a clear text of `length` bytes, NUL included;
    // 0 when the cipher reports no block size.
    int GetEncodedSize(int length);

    // 0, 1 or the cipher's own error code; on 0 `out` holds the text form.
    int EncryptThenBase64Encode(const std::string& text, char* out, int outSize);
    // The text form, empty on any failure.
    std::string EncryptThenBase64Encode(const std::string& text);

    // 0, 1 or the cipher's own error code; on 0 `out` begins with the clear
    // bytes (no NUL is added).
    int Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize);
    // The clear text up to its first NUL, empty on any failure.
    std::string Base64DecodeThenDecrypt(const std::string& text);

private:
    EncryptUtils();
    ~EncryptUtils();

    using BufferForm = int (EncryptUtils::*)(const std::string&, char*, int);
    // A string form: runs the buffer form into a zeroed, wiped buffer of the
    // encoded size of the text's length; empty on any failure.
    std::string ThroughBuffer(const std::string& text, BufferForm form);

    unsigned char key[32];
    unsigned char iv[16];
};

}  // namespace commonutil
