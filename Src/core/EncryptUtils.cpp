#include "core/EncryptUtils.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "base/ResultCodes.h"
#include "base/Wiped.h"
#include "commonlib/commonlib.h"
#include "log/UtilLogger.h"
#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"

namespace commonutil {

namespace {

constexpr int kAlgorithm = kiv::kCryptAlgAes256Cbc;

// The cipher and Base64 count bytes in an int; a longer text would be cut
// without notice.
bool FitsInt(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

EncryptUtils& EncryptUtils::getInst() {
    // Created once even when two threads make the first call at once, and
    // never destroyed: proxy-detection threads may still decrypt while the
    // process exits.
    static EncryptUtils* const instance = new EncryptUtils;
    return *instance;
}

EncryptUtils::EncryptUtils() {
    ZeroFill(key);
    ZeroFill(iv);
    const int ret1 = KIV_CPYPT_RealRandom(key, static_cast<int>(sizeof key));
    const int ret2 = KIV_CPYPT_RealRandom(iv, static_cast<int>(sizeof iv));
    QEL_LOG_INFO("commonutil::EncryptUtils::EncryptUtils") << "ret1 = " << ret1 << ", ret2 = " << ret2;
}

EncryptUtils::~EncryptUtils() {
    ZeroFill(key);
    ZeroFill(iv);
}

int EncryptUtils::GetEncodedSize(int length) {
    const int block = KIV_CRYPT_GetblockSize(kAlgorithm);
    if (block == 0) {
        return 0;
    }
    // Whole blocks with at least one byte of padding, Base64, the NUL. Wide
    // arithmetic so that a length near INT_MAX cannot overflow; a size that
    // no int can hold counts as unknown.
    const long long padded = (static_cast<long long>(length) / block + 1) * block;
    const long long encoded = (padded + 2) / 3 * 4 + 1;
    return encoded > INT_MAX ? 0 : static_cast<int>(encoded);
}

int EncryptUtils::EncryptThenBase64Encode(const std::string& text, char* out, int outSize) {
    if (out == nullptr || outSize <= 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode")
            << "pszEncrypted == nullptr || puiLen == nullptr";
        return kEncryptFailed;
    }
    if (!FitsInt(text.size())) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode") << "text too long, length = " << text.size();
        return kEncryptFailed;
    }
    const int length = static_cast<int>(text.size());
    if (outSize < GetEncodedSize(length)) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode")
            << "KIV_CRYPT_GetblockSize error. " << ", ciphertextLen = " << outSize;
        return kEncryptFailed;
    }
    Wiped<unsigned char[]> work(static_cast<std::size_t>(outSize));
    if (!work) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode") << "malloc error. tempLen = " << outSize;
        return kEncryptFailed;
    }
    ZeroFill(work.bytes(), static_cast<std::size_t>(outSize));
    int workLen = outSize;
    const int ret =
        KIV_CPYPT_Encrypt(kAlgorithm, key, static_cast<int>(sizeof key), iv, static_cast<int>(sizeof iv), Bytes(text),
                          length, work.bytes(), &workLen, outSize);
    if (ret != 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode")
            << "KIV_CPYPT_Encrypt failed, errno ret = " << ret;
        return ret;
    }
    char* encoded = nullptr;
    GNB_BASE64Encode(work.bytes(), workLen, &encoded);
    if (encoded == nullptr) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode") << "GNB_BASE64Encode error.";
        return kEncryptFailed;
    }
    // Fits whenever the encoded size is known; without a block size it may
    // not, and then out is left empty rather than holding a cut text form.
    const int copied = strcpy_s(out, static_cast<std::size_t>(outSize), encoded);
    GNB_BASE64Free(&encoded);
    if (copied != 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::EncryptThenBase64Encode") << "strcpy_s error, err = " << copied;
        return kEncryptFailed;
    }
    return kResultOk;
}

std::string EncryptUtils::EncryptThenBase64Encode(const std::string& text) {
    return ThroughBuffer(text, &EncryptUtils::EncryptThenBase64Encode);
}

int EncryptUtils::Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize) {
    if (out == nullptr || outSize <= 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::Base64DecodeThenDecrypt")
            << "pPlaintext == nullptr || pPlaintextLen == nullptr";
        return kEncryptFailed;
    }
    const std::size_t formLength = QMOS_StrLen(text.c_str());
    unsigned char* decoded = nullptr;
    const int len = FitsInt(formLength) ? GNB_BASE64Decode(text.c_str(), static_cast<int>(formLength), &decoded) : -1;
    if (decoded == nullptr || len <= 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::Base64DecodeThenDecrypt") << "GNB_BASE64Decode error. len = " << len;
        if (decoded != nullptr) {
            GNB_BASE64Free(&decoded);
        }
        return kEncryptFailed;
    }
    int outLen = outSize;
    const int ret = KIV_CPYPT_Decrypt(kAlgorithm, key, static_cast<int>(sizeof key), iv, static_cast<int>(sizeof iv),
                                      decoded, len, reinterpret_cast<unsigned char*>(out), &outLen, outSize);
    GNB_BASE64Free(&decoded);
    if (ret != 0) {
        QEL_LOG_ERROR("commonutil::EncryptUtils::Base64DecodeThenDecrypt") << "KIV_CPYPT_Decrypt error. ret = " << ret;
        return ret;
    }
    return kResultOk;
}

std::string EncryptUtils::Base64DecodeThenDecrypt(const std::string& text) {
    return ThroughBuffer(text, &EncryptUtils::Base64DecodeThenDecrypt);
}

std::string EncryptUtils::ThroughBuffer(const std::string& text, BufferForm form) {
    // The encoded size of the text's length is room for its text form when
    // encrypting; when decrypting, the clear text a text form holds is
    // shorter than the form itself, so it is room for the clear text and a
    // NUL after it.
    const int need = FitsInt(text.size()) ? GetEncodedSize(static_cast<int>(text.size())) : 0;
    if (need == 0) {
        return std::string();
    }
    Wiped<unsigned char[]> buffer(static_cast<std::size_t>(need));
    if (!buffer) {
        return std::string();
    }
    ZeroFill(buffer.bytes(), static_cast<std::size_t>(need));
    if ((this->*form)(text, buffer.chars(), need) != kResultOk) {
        return std::string();
    }
    return buffer.Text();
}

}  // namespace commonutil
