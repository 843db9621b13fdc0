/*
 * Checks a C-style library of AES-256-CBC, random bytes, PBKDF2 key derivation, Base64 and hex
 * conversion against known answers, round trips and refused input. FromHex and ToHex turn the
 * library's own hex functions into test helpers, so a fault there shows up in the cipher and key
 * tests as well. RunCipher, Encode and Decode wrap the raw buffer and ownership rules, so that the
 * tests can work with vectors and strings. Besides return codes, the tests pin down what a refused
 * call leaves behind in its output.
 */
#include "commonlib/commonlib.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

class CommonlibTest : public qeltest::TempDirTest {};

Bytes FromHex(const std::string& hex) {
    // Odd input is not cut silently: "ABC" would give room for one byte, but the conversion
    // refuses it with -1 and the count check fails.
    Bytes bytes(hex.size() / 2);
    EXPECT_EQ(kiv_cvt_bin(hex.data(), static_cast<int>(hex.size()), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    return bytes;
}

std::string ToHex(const Bytes& bytes) {
    // Two digits a byte plus one place for the NUL, which is removed again below. An empty vector
    // therefore still passes a buffer of one character.
    std::string hex(bytes.size() * 2 + 1, '\0');
    EXPECT_EQ(kiv_cvt_hex(bytes.data(), static_cast<int>(bytes.size()), &hex[0], static_cast<int>(hex.size())), 0);
    hex.pop_back();
    return hex;
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt).
const char kNistKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const char kNistIv[] = "000102030405060708090A0B0C0D0E0F";
// Four blocks of 16 bytes, given as 128 hex digits.
const char kNistPlain[] =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";
// The published answer has no padding block, so it is compared with the first 64 bytes of the
// library's output only.
const char kNistCipher[] =
    "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
    "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B";

constexpr int kAlg = kiv::kCryptAlgAes256Cbc;

using CipherFn = int (*)(int, const unsigned char*, int, const unsigned char*, int, const unsigned char*, int,
                         unsigned char*, int*, int);

// Runs the cipher into a buffer of `capacity` bytes followed by 16 guard
// bytes that must stay untouched.
int RunCipher(CipherFn cipher, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, int capacity) {
    // The output is overwritten before the cipher reads its input, so in and out must be different
    // vectors. The 16 extra bytes also keep the pointer valid when the capacity is 0.
    out.assign(static_cast<std::size_t>(capacity) + 16, 0xA5);
    // Goes in as the room available and comes back as the length produced.
    int len = capacity;
    const int rc = cipher(kAlg, key.data(), static_cast<int>(key.size()), iv.data(), static_cast<int>(iv.size()),
                          in.data(), static_cast<int>(in.size()), out.data(), &len, capacity);
    for (int i = capacity; i < capacity + 16; ++i) {
        EXPECT_EQ(out[static_cast<std::size_t>(i)], 0xA5) << "written past the capacity";
    }
    // After a failure the output is empty, so a test cannot compare leftover filler bytes by
    // mistake.
    out.resize(rc == 0 ? static_cast<std::size_t>(len) : 0);
    return rc;
}

int Encrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, int capacity) {
    return RunCipher(KIV_CPYPT_Encrypt, key, iv, in, out, capacity);
}

int Decrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, int capacity) {
    return RunCipher(KIV_CPYPT_Decrypt, key, iv, in, out, capacity);
}

TEST_F(CommonlibTest, BlockSize) {
    EXPECT_EQ(KIV_CRYPT_GetblockSize(kAlg), 16);
    // An unknown algorithm number is answered with 0, not with a negative code.
    EXPECT_EQ(KIV_CRYPT_GetblockSize(1), 0);
}

TEST_F(CommonlibTest, AesCbcMatchesPublishedVectorAndPadsToNextBlock) {
    const Bytes key = FromHex(kNistKey);
    const Bytes iv = FromHex(kNistIv);
    const Bytes plain = FromHex(kNistPlain);
    Bytes cipher;
    // 64 bytes are already a multiple of 16, and padding must add at least one byte, so a fifth
    // block is needed.
    ASSERT_EQ(Encrypt(key, iv, plain, cipher, 80), 0);
    ASSERT_EQ(cipher.size(), 80U);  // 64 bytes plus a whole padding block
    EXPECT_EQ(ToHex(Bytes(cipher.begin(), cipher.begin() + 64)), kNistCipher);

    Bytes back;
    ASSERT_EQ(Decrypt(key, iv, cipher, back, 80), 0);
    EXPECT_EQ(back, plain);

    // One block of the vector alone: its cipher block is the vector's first.
    ASSERT_EQ(Encrypt(key, iv, Bytes(plain.begin(), plain.begin() + 16), cipher, 32), 0);
    // In CBC the first cipher block depends on key, IV and first plain block alone, so it must
    // equal the first 32 hex digits of the full answer.
    EXPECT_EQ(ToHex(Bytes(cipher.begin(), cipher.begin() + 16)), std::string(kNistCipher, 32));
}

TEST_F(CommonlibTest, AesCbcRoundTripsEveryLengthAroundABlock) {
    const Bytes key(32, 0x11);
    const Bytes iv(16, 0x22);
    // The lengths lie on and beside the block boundaries, where the padding size changes, with an
    // empty text and a longer one at the ends.
    for (int len : {0, 1, 15, 16, 17, 31, 32, 100}) {
        SCOPED_TRACE(len);
        Bytes plain(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) {
            plain[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7);
        }
        // Rounds up to the next whole block and adds a full one at a boundary: 15 gives 16, 16
        // gives 32 and 100 gives 112. One byte less must be refused.
        const int need = (len / 16 + 1) * 16;
        Bytes cipher;
        EXPECT_EQ(Encrypt(key, iv, plain, cipher, need - 1), kiv::kCryptErrBufSmall);
        ASSERT_EQ(Encrypt(key, iv, plain, cipher, need), 0);
        EXPECT_EQ(static_cast<int>(cipher.size()), need);

        Bytes back;
        // An empty text has no smaller capacity to try, as len - 1 would be negative.
        if (len > 0) {
            EXPECT_EQ(Decrypt(key, iv, cipher, back, len - 1), kiv::kCryptErrBufSmall);
        }
        // The plain length is room enough, although the decrypted blocks are longer by their
        // padding: a text of 1 byte needs a capacity of 1, not 16.
        ASSERT_EQ(Decrypt(key, iv, cipher, back, len), 0);
        EXPECT_EQ(back, plain);
    }
}

TEST_F(CommonlibTest, AesCbcRefusesBadInput) {
    const Bytes key(32, 0x11);
    const Bytes iv(16, 0x22);
    Bytes cipher;
    ASSERT_EQ(Encrypt(key, iv, FromText("a secret text"), cipher, 16), 0);

    Bytes back;
    Bytes wrongKey = key;
    // One flipped key bit turns the last block into noise whose padding does not check out. Key,
    // IV and text are fixed, so the outcome is the same in each run.
    wrongKey[0] ^= 1;
    EXPECT_EQ(Decrypt(wrongKey, iv, cipher, back, 64), kiv::kCryptErrCipher);
    EXPECT_EQ(Decrypt(key, iv, Bytes(cipher.begin(), cipher.begin() + 15), back, 64), kiv::kCryptErrParam);
    // Even an empty text encrypts to one padding block, so an empty cipher text cannot be genuine
    // and counts as a bad parameter.
    EXPECT_EQ(Decrypt(key, iv, Bytes(), back, 64), kiv::kCryptErrParam);

    unsigned char out[64] = {};
    int len = sizeof out;
    // From here each call has one wrong argument: the algorithm, the key length, the IV length, a
    // negative input length and a null output.
    EXPECT_EQ(KIV_CPYPT_Encrypt(1, key.data(), 32, iv.data(), 16, cipher.data(), 16, out, &len, len),
              kiv::kCryptErrParam);
    EXPECT_EQ(KIV_CPYPT_Encrypt(kAlg, key.data(), 16, iv.data(), 16, cipher.data(), 16, out, &len, len),
              kiv::kCryptErrParam);
    EXPECT_EQ(KIV_CPYPT_Encrypt(kAlg, key.data(), 32, iv.data(), 8, cipher.data(), 16, out, &len, len),
              kiv::kCryptErrParam);
    EXPECT_EQ(KIV_CPYPT_Encrypt(kAlg, key.data(), 32, iv.data(), 16, cipher.data(), -1, out, &len, len),
              kiv::kCryptErrParam);
    EXPECT_EQ(KIV_CPYPT_Decrypt(kAlg, key.data(), 32, iv.data(), 16, cipher.data(), 16, nullptr, &len, len),
              kiv::kCryptErrParam);
    // The refused calls must leave the length as the caller set it.
    EXPECT_EQ(len, 64);
}

TEST_F(CommonlibTest, RealRandomFillsTheBuffer) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    ASSERT_EQ(KIV_CPYPT_RealRandom(a, sizeof a), 0);
    ASSERT_EQ(KIV_CPYPT_RealRandom(b, sizeof b), 0);
    // Two equal draws of 32 random bytes are too unlikely to matter, so equality means that the
    // buffers were not filled.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(KIV_CPYPT_RealRandom(nullptr, 4), 0);
    EXPECT_NE(KIV_CPYPT_RealRandom(a, -1), 0);
}

TEST_F(CommonlibTest, Pbkdf2HmacSha256KnownAnswers) {
    struct Case {
        const char* password;
        const char* salt;
        int iterations;
        const char* key;
    };
    const Case cases[] = {
        // The derivation of the database key: this answer must never change.
        {"00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100", 4096,
         "1117DF0EAFF73416486D37B234CC54AB23FA31A88CFA07CD8EC7FE2DA1D9C692"},
        {"passwd", "salt", 1, "55ACE4B03B2B4C9FA06D38381DA498093476CC4408EBF922314D4D24C3E82117"},
        {"abc", "", 1000, "3CBB138AD79A161BCD294AE8977D29FEE2F1D52F120B8D939634018DD46A5019"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        Bytes key(32);
        // Password and salt go in as plain characters. The first case looks like hex but is used
        // as 32 ASCII bytes, and decoding it first would derive another key.
        ASSERT_EQ(kiv_pkcs5_derivekey_ex(reinterpret_cast<const unsigned char*>(c.password),
                                         static_cast<int>(std::strlen(c.password)), c.iterations, 32,
                                         reinterpret_cast<const unsigned char*>(c.salt),
                                         static_cast<int>(std::strlen(c.salt)), key.data()),
                  0);
        EXPECT_EQ(ToHex(key), c.key);
    }
    unsigned char out[32];
    // Zero iterations are refused, and so is the missing output buffer in the call after it.
    EXPECT_NE(kiv_pkcs5_derivekey_ex(reinterpret_cast<const unsigned char*>("p"), 1, 0, 32,
                                     reinterpret_cast<const unsigned char*>("s"), 1, out),
              0);
    EXPECT_NE(kiv_pkcs5_derivekey_ex(reinterpret_cast<const unsigned char*>("p"), 1, 1, 32,
                                     reinterpret_cast<const unsigned char*>("s"), 1, nullptr),
              0);
}

std::string Encode(const Bytes& in) {
    char* text = nullptr;
    // The library allocates the text and the caller owns it until GNB_BASE64Free, which takes the
    // pointer's address and sets it to null.
    const int len = GNB_BASE64Encode(in.data(), static_cast<int>(in.size()), &text);
    EXPECT_NE(text, nullptr);
    // A std::string must not be built from a null pointer, so a failed call yields an empty text
    // after the failure above was recorded.
    std::string result = text != nullptr ? text : "";
    EXPECT_EQ(len, static_cast<int>(result.size()));
    GNB_BASE64Free(&text);
    EXPECT_EQ(text, nullptr);
    return result;
}

// -1 for a refused text.
int Decode(const std::string& text, Bytes& out) {
    unsigned char* data = nullptr;
    const int len = GNB_BASE64Decode(text.data(), static_cast<int>(text.size()), &data);
    out.assign(data, data + (len > 0 ? len : 0));
    // Null stands for refusal and for nothing else. An empty text decodes to length 0 with a
    // pointer that is not null, and it has to be freed like the others.
    EXPECT_EQ(data == nullptr, len < 0);
    GNB_BASE64Free(&data);
    return len;
}

TEST_F(CommonlibTest, Base64StandardVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Encode(FromText(c.first)), c.second);
        Bytes back;
        EXPECT_EQ(Decode(c.second, back), static_cast<int>(std::strlen(c.first)));
        EXPECT_EQ(back, FromText(c.first));
    }
}

TEST_F(CommonlibTest, Base64RoundTripsAllByteValuesWithoutLineBreaks) {
    // 769 bytes hold each byte value at least three times, and the odd byte at the end forces
    // padding at the full length.
    Bytes all(256 * 3 + 1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<unsigned char>(255 - i % 256);
    }
    // 57 bytes make 76 characters, the line length of MIME, where some encoders insert a break. 58
    // bytes go just past it.
    for (std::size_t len : {1U, 2U, 3U, 57U, 58U, 256U, 769U}) {
        SCOPED_TRACE(len);
        const Bytes in(all.begin(), all.begin() + static_cast<long>(len));
        const std::string text = Encode(in);
        // Each started group of three bytes takes four characters: 58 bytes give 20 groups and 80
        // characters.
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        Bytes back;
        EXPECT_EQ(Decode(text, back), static_cast<int>(len));
        EXPECT_EQ(back, in);
    }
}

TEST_F(CommonlibTest, Base64RefusesMalformedText) {
    // The text with the NUL needs its explicit length, or it would end after "Zm". In "Zh==" the
    // digit h is 33, binary 100001, and its low four bits belong to no byte, so they must be zero
    // as in "Zg==".
    const std::string cases[] = {
        "Zg=",              // length not a multiple of 4
        "Zm9vY",            // same
        "Zm9-",             // URL alphabet
        "Zm 9",             // blank
        "Zm9v\nYmFy",       // line break
        std::string("Zm\0v", 4),
        "Z===",             // three padding characters
        "====",
        "Zg=A",             // padding before a digit
        "=Zg=",
        "Zm8=Zm8=",         // padding inside the text
        "Zh==",             // bits under the padding not zero
        "Zm9=",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        Bytes out;
        EXPECT_EQ(Decode(text, out), -1);
    }
    // The pointer starts with a value that is not null and is not followed, which proves that the
    // refusing call itself clears it.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(GNB_BASE64Decode("Zm9v", -4, &data), -1);
    EXPECT_EQ(data, nullptr);
}

TEST_F(CommonlibTest, HexBothWays) {
    const Bytes bytes = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xCD, 0xEF, 0xFF};
    EXPECT_EQ(ToHex(bytes), "00017F80ABCDEFFF");
    // Digits are read in either case but written in upper case.
    EXPECT_EQ(FromHex("00017f80AbCdeFfF"), bytes);
    EXPECT_EQ(ToHex(Bytes()), "");

    char small[16];
    std::memset(small, '#', sizeof small);
    // Sixteen digits would fit, but the closing NUL would not. The buffer must then stay as it
    // was, without a partial result.
    EXPECT_NE(kiv_cvt_hex(bytes.data(), 8, small, 16), 0);  // needs 17
    EXPECT_EQ(small[0], '#');

    struct BinCase {
        const char* hex;
        int outSize;
    };
    // An odd length, a character that is no digit, a "0x" prefix, a blank, and three bytes for an
    // output of two.
    const BinCase refused[] = {{"ABC", 8}, {"0G", 8}, {"0x12", 8}, {"12 4", 8}, {"A1B2C3", 2}};
    for (const BinCase& c : refused) {
        SCOPED_TRACE(c.hex);
        unsigned char out[8];
        std::memset(out, 0x5A, sizeof out);
        EXPECT_EQ(kiv_cvt_bin(c.hex, static_cast<int>(std::strlen(c.hex)), out, c.outSize), -1);
        // "12 4" begins with a valid pair, yet the first byte stays untouched: the whole input is
        // checked before anything is stored.
        EXPECT_EQ(out[0], 0x5A);
    }
}

}  // namespace
