/*
 * Encrypts, decrypts, derives keys and draws random bytes through OpenSSL, and converts between
 * bytes and Base64 or hex with its own code. Both cipher directions take the same path:
 * CheckCipherArgs validates the arguments and settles the capacity, then RunCipher does the work,
 * and *outLen changes only on success. Calls share no mutable state of this code, so they need no
 * order among themselves. The one tie is ownership: a Base64 buffer is allocated here with malloc
 * and must come back through GNB_BASE64Free.
 */
#include "commonlib/commonlib.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// OpenSSL frees its global state from an exit handler, while detached
// threads of the library (proxy probes, the executor's worker) may still be
// inside it. Initialised before any other use, without that handler.
const bool g_cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// AES works on 16-byte blocks, CBC takes an IV of one block, and 32 bytes make the 256-bit key.
constexpr int kBlockSize = 16;
constexpr int kKeySize = 32;
constexpr int kIvSize = 16;

// Lets CipherCtx release the context on each return path of RunCipher, early failures included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A heap buffer for clear text that is wiped before it is released.
class WipedBuffer {
public:
    // A failed malloc leaves data_ null instead of throwing, so the user must test get() before
    // writing.
    explicit WipedBuffer(std::size_t size) : data_(static_cast<unsigned char*>(std::malloc(size))), size_(size) {}
    ~WipedBuffer() {
        if (data_ != nullptr) {
            // A plain memset just before free may be optimised away; OPENSSL_cleanse is made not
            // to be.
            OPENSSL_cleanse(data_, size_);
            std::free(data_);
        }
    }
    // A copy would wipe and free the same memory a second time.
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    unsigned char* get() const { return data_; }

private:
    unsigned char* data_;
    std::size_t size_;
};

// Common checks of Encrypt and Decrypt; gives the usable capacity.
int CheckCipherArgs(int alg, const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                    const unsigned char* in, int inLen, const unsigned char* out, const int* outLen, int outCap,
                    int* capacity) {
    // A null input passes only with length 0. The null test of outLen has to stand before *outLen
    // is read.
    if (alg != kiv::kCryptAlgAes256Cbc || key == nullptr || keyLen != kKeySize || iv == nullptr ||
        ivLen != kIvSize || inLen < 0 || (in == nullptr && inLen > 0) || out == nullptr || outLen == nullptr ||
        *outLen < 0 || outCap < 0) {
        return kiv::kCryptErrParam;
    }
    // The two capacities should agree; the smaller one is the one that is safe.
    *capacity = *outLen < outCap ? *outLen : outCap;
    return 0;
}

// Runs the cipher over the whole input into `out`, which has room for
// inLen + one block. Gives the number of bytes written, or -1.
int RunCipher(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* in, int inLen,
              unsigned char* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        return -1;
    }
    int updateLen = 0;
    int finalLen = 0;
    // The final step continues where the update stopped. When decrypting, the update holds back
    // the last block, and the final step checks its padding and fails if that is malformed.
    if (EVP_CipherUpdate(ctx.get(), out, &updateLen, in, inLen) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + updateLen, &finalLen) != 1) {
        return -1;
    }
    return updateLen + finalLen;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Alphabet: 'a' gives 26, '0' gives 52. '=' gives -1 like any foreign character,
// which is how the decoder catches padding in the wrong place.
int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

int KIV_CRYPT_GetblockSize(int alg) { return alg == kiv::kCryptAlgAes256Cbc ? kBlockSize : 0; }

int KIV_CPYPT_Encrypt(int alg, const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                      const unsigned char* in, int inLen, unsigned char* out, int* outLen, int outCap) {
    int capacity = 0;
    int rc = CheckCipherArgs(alg, key, keyLen, iv, ivLen, in, inLen, out, outLen, outCap, &capacity);
    if (rc != 0) {
        return rc;
    }
    // PKCS#7 always adds 1..16 bytes, so the output is the next whole block.
    const long long need = (static_cast<long long>(inLen) / kBlockSize + 1) * kBlockSize;
    // Tested before the cipher runs, so a refusal leaves the output untouched. 15 input bytes need
    // 16, but 16 need 32, as a full block gains a whole block of padding.
    if (need > capacity) {
        return kiv::kCryptErrBufSmall;
    }
    // Stands in for a null input so the cipher gets a valid pointer; inLen is 0 then, so the byte
    // is not read.
    static const unsigned char kEmpty[1] = {0};
    const int written = RunCipher(true, key, iv, in != nullptr ? in : kEmpty, inLen, out);
    if (written < 0) {
        return kiv::kCryptErrCipher;
    }
    *outLen = written;
    return 0;
}

int KIV_CPYPT_Decrypt(int alg, const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                      const unsigned char* in, int inLen, unsigned char* out, int* outLen, int outCap) {
    int capacity = 0;
    int rc = CheckCipherArgs(alg, key, keyLen, iv, ivLen, in, inLen, out, outLen, outCap, &capacity);
    if (rc != 0) {
        return rc;
    }
    // Even an empty clear text encrypts to one whole block, so zero length cannot be valid
    // ciphertext.
    if (inLen == 0 || inLen % kBlockSize != 0) {
        return kiv::kCryptErrParam;
    }
    // The clear length is known only after the padding is checked, so the
    // cipher writes into a work buffer and the result is copied when it fits.
    WipedBuffer work(static_cast<std::size_t>(inLen) + kBlockSize);
    // An allocation failure shares its code with a cipher failure; callers cannot tell them apart.
    if (work.get() == nullptr) {
        return kiv::kCryptErrCipher;
    }
    const int written = RunCipher(false, key, iv, in, inLen, work.get());
    if (written < 0) {
        return kiv::kCryptErrCipher;
    }
    // Returning here leaves out and *outLen unchanged, while the work buffer's destructor wipes
    // the clear text.
    if (written > capacity) {
        return kiv::kCryptErrBufSmall;
    }
    if (written > 0) {
        std::memcpy(out, work.get(), static_cast<std::size_t>(written));
    }
    *outLen = written;
    return 0;
}

int KIV_CPYPT_RealRandom(unsigned char* buffer, int len) {
    if (len < 0 || (buffer == nullptr && len > 0)) {
        return kiv::kCryptErrParam;
    }
    // Zero bytes succeed at once, so a null buffer does not reach RAND_bytes.
    if (len == 0) {
        return 0;
    }
    return RAND_bytes(buffer, len) == 1 ? 0 : kiv::kCryptErrRandom;
}

int GNB_BASE64Encode(const unsigned char* in, int inLen, char** out) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (inLen < 0 || (in == nullptr && inLen > 0)) {
        return -1;
    }
    const std::size_t n = static_cast<std::size_t>(inLen);
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    const std::size_t textLen = (n + 2) / 3 * 4;
    // The length is returned as an int, so a longer text is refused before anything is allocated.
    if (textLen > static_cast<std::size_t>(INT32_MAX)) {
        return -1;
    }
    char* text = static_cast<char*>(std::malloc(textLen + 1));
    if (text == nullptr) {
        return -1;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = n - i;
        // Packs up to three bytes into 24 bits, with zeros for absent ones. The single byte 0x4D
        // gives 0x4D0000, whose top two 6-bit digits are 19 and 16, hence "TQ==".
        const unsigned int v = (static_cast<unsigned int>(in[i]) << 16) |
                               (left > 1 ? static_cast<unsigned int>(in[i + 1]) << 8 : 0U) |
                               (left > 2 ? static_cast<unsigned int>(in[i + 2]) : 0U);
        text[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        text[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        text[o++] = left > 1 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        text[o++] = left > 2 ? kBase64Alphabet[v & 0x3F] : '=';
    }
    text[o] = '\0';
    *out = text;
    return static_cast<int>(o);
}

int GNB_BASE64Decode(const char* in, int inLen, unsigned char** out) {
    if (out == nullptr) {
        return -1;
    }
    *out = nullptr;
    if (inLen < 0 || (in == nullptr && inLen > 0) || inLen % 4 != 0) {
        return -1;
    }
    const std::size_t n = static_cast<std::size_t>(inLen);
    std::size_t padding = 0;
    // n is a multiple of 4 here, so a non-empty text has at least four characters and in[n - 2]
    // exists.
    if (n > 0 && in[n - 1] == '=') {
        padding = (in[n - 2] == '=') ? 2 : 1;
    }
    // "TQ==" gives 4 / 4 * 3 - 2 = 1 byte.
    const std::size_t bytes = n / 4 * 3 - padding;
    // One spare byte keeps the buffer non-empty for an empty text.
    unsigned char* data = static_cast<unsigned char*>(std::malloc(bytes + 1));
    if (data == nullptr) {
        return -1;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        // Only the last group may have fewer than four digits; a '=' in an earlier group is looked
        // up as a digit and rejected.
        const std::size_t digits = last ? 4 - padding : 4;
        unsigned int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int d = 0;
            if (k < digits) {
                d = Base64Value(static_cast<unsigned char>(in[i + k]));
                if (d < 0) {
                    // *out is still null at this point, so the buffer must be freed here or it
                    // would leak.
                    std::free(data);
                    return -1;
                }
            }
            // Padding positions shift in zeros, so v always ends with 24 bits in place. "TQ=="
            // gives 0x4D0000 and passes the check below; "TR==" gives 0x4D1000, whose low 16 bits
            // are not zero, and is refused.
            v = (v << 6) | static_cast<unsigned int>(d);
        }
        // Bits below the last byte must be zero: only one text encodes a
        // given byte string.
        if ((padding == 1 && last && (v & 0xFFU) != 0) || (padding == 2 && last && (v & 0xFFFFU) != 0)) {
            std::free(data);
            return -1;
        }
        data[o++] = static_cast<unsigned char>(v >> 16);
        if (digits > 2) {
            data[o++] = static_cast<unsigned char>(v >> 8);
        }
        if (digits > 3) {
            data[o++] = static_cast<unsigned char>(v);
        }
    }
    *out = data;
    return static_cast<int>(o);
}

// Freeing the same variable twice does no harm, since the pointer is null by then and free accepts
// null.
void GNB_BASE64Free(char** buffer) {
    if (buffer != nullptr) {
        std::free(*buffer);
        *buffer = nullptr;
    }
}

void GNB_BASE64Free(unsigned char** buffer) {
    if (buffer != nullptr) {
        std::free(*buffer);
        *buffer = nullptr;
    }
}

int kiv_pkcs5_derivekey_ex(const unsigned char* password, int passwordLen, int iterations, int keyLen,
                           const unsigned char* salt, int saltLen, unsigned char* out) {
    if (passwordLen < 0 || (password == nullptr && passwordLen > 0) || saltLen < 0 ||
        (salt == nullptr && saltLen > 0) || iterations < 1 || keyLen < 1 || out == nullptr) {
        return kiv::kCryptErrParam;
    }
    static const unsigned char kEmpty[1] = {0};
    // A null password or salt has length 0 here; it is swapped for a valid pointer while the
    // length stays 0.
    const char* pass = reinterpret_cast<const char*>(password != nullptr ? password : kEmpty);
    const unsigned char* s = salt != nullptr ? salt : kEmpty;
    return PKCS5_PBKDF2_HMAC(pass, passwordLen, s, saltLen, iterations, EVP_sha256(), keyLen, out) == 1
               ? 0
               : kiv::kCryptErrCipher;
}

int kiv_cvt_hex(const unsigned char* in, int inLen, char* out, int outSize) {
    if (inLen < 0 || (in == nullptr && inLen > 0) || out == nullptr) {
        return kiv::kCryptErrParam;
    }
    // Computed in long long because 2 * inLen can exceed an int. Once this passes, the doubled
    // indexes below fit in an int.
    if (outSize < 0 || 2LL * inLen + 1 > outSize) {
        return kiv::kCryptErrBufSmall;
    }
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < inLen; ++i) {
        // High half first: 0xAF becomes "AF".
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0F];
    }
    out[2 * inLen] = '\0';
    return 0;
}

int kiv_cvt_bin(const char* hex, int hexLen, unsigned char* out, int outSize) {
    // A negative outSize fails the last test even for an empty text, as 0 is greater than it.
    if (hexLen < 0 || hexLen % 2 != 0 || (hex == nullptr && hexLen > 0) || (out == nullptr && hexLen > 0) ||
        hexLen / 2 > outSize) {
        return -1;
    }
    // Checks the whole text before the first write, so a bad last digit cannot leave a half-filled
    // output.
    for (int i = 0; i < hexLen; ++i) {
        if (HexValue(hex[i]) < 0) {
            return -1;
        }
    }
    for (int i = 0; i < hexLen / 2; ++i) {
        // "4d" gives 4 << 4 | 13 = 0x4D; neither half can be -1 after the pass above.
        out[i] = static_cast<unsigned char>((HexValue(hex[2 * i]) << 4) | HexValue(hex[2 * i + 1]));
    }
    return hexLen / 2;
}
