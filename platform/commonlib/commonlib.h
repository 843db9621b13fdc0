// The platform crypto library: a block cipher, random bytes, Base64, hex
// conversion and password-based key derivation, backed by OpenSSL libcrypto.
// Algorithm 0 is AES-256-CBC with PKCS#7 padding (block size 16). Every
// function is safe for concurrent use. Results: 0 is success unless a
// function says otherwise.
#pragma once

namespace kiv {
constexpr int kCryptAlgAes256Cbc = 0;
// Error codes of the cipher functions.
constexpr int kCryptErrParam = 1;      // null pointer, bad length, unknown algorithm
constexpr int kCryptErrBufSmall = 2;   // the output does not fit the capacity
constexpr int kCryptErrCipher = 3;     // the cipher refused (bad padding, wrong key)
constexpr int kCryptErrRandom = 4;     // the random generator failed
}  // namespace kiv

// Block size in bytes of the algorithm; 0 when the algorithm is unknown.
int KIV_CRYPT_GetblockSize(int alg);

// Encrypts / decrypts inLen bytes (inLen 0 is allowed) with a 32-byte key
// and a 16-byte IV. *outLen holds the capacity on entry (outCap repeats it;
// the smaller of the two counts) and the number of bytes written on success.
// Encryption always adds 1 to 16 bytes of padding; decryption takes whole
// blocks only. Output that does not fit gives kCryptErrBufSmall and nothing
// is written.
int KIV_CPYPT_Encrypt(int alg, const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                      const unsigned char* in, int inLen, unsigned char* out, int* outLen, int outCap);
int KIV_CPYPT_Decrypt(int alg, const unsigned char* key, int keyLen, const unsigned char* iv, int ivLen,
                      const unsigned char* in, int inLen, unsigned char* out, int* outLen, int outCap);

// Fills len bytes with random bytes from the system's generator.
int KIV_CPYPT_RealRandom(unsigned char* buffer, int len);

// Base64, standard alphabet with padding, no line breaks. Encode sets *out to
// a new NUL-terminated text and returns its length (-1 and *out null on
// failure). Decode rejects malformed text: it returns the number of decoded
// bytes and sets *out to a new buffer holding them (the empty text gives 0
// and a buffer), or returns -1 with *out null: a length that is not a
// multiple of 4, a character outside the alphabet, misplaced padding or
// non-zero bits under the padding. Both buffers are released with GNB_BASE64Free, which sets the
// pointer to null.
int GNB_BASE64Encode(const unsigned char* in, int inLen, char** out);
int GNB_BASE64Decode(const char* in, int inLen, unsigned char** out);
void GNB_BASE64Free(char** buffer);
void GNB_BASE64Free(unsigned char** buffer);

// PBKDF2 with HMAC-SHA-256: keyLen bytes into out.
int kiv_pkcs5_derivekey_ex(const unsigned char* password, int passwordLen, int iterations, int keyLen,
                           const unsigned char* salt, int saltLen, unsigned char* out);

// Bytes to upper-case hex, two characters a byte, NUL-terminated; outSize
// must be at least 2 * inLen + 1 (else kCryptErrBufSmall).
int kiv_cvt_hex(const unsigned char* in, int inLen, char* out, int outSize);
// Hex (either case) to bytes: returns the number of bytes written, -1 when
// the text is not hex, has an odd length or does not fit outSize (then
// nothing is written).
int kiv_cvt_bin(const char* hex, int hexLen, unsigned char* out, int outSize);
