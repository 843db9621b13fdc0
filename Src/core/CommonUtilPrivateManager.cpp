#include "CommonUtilPrivateManager.h"

#include "core/EncryptUtils.h"

namespace commonutil {

CommonUtilPrivateManager& CommonUtilPrivateManager::getInst() {
    static CommonUtilPrivateManager instance;
    return instance;
}

CommonUtilPrivateManager& CommonUtilPrivateManager::operator=(const CommonUtilPrivateManager& /*other*/) {
    return *this;
}

std::string CommonUtilPrivateManager::EncryptThenBase64Encode(std::string& text) {
    return EncryptUtils::getInst().EncryptThenBase64Encode(text);
}

int CommonUtilPrivateManager::Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize) {
    return EncryptUtils::getInst().Base64DecodeThenDecrypt(text, out, outSize);
}

std::string CommonUtilPrivateManager::Base64DecodeThenDecrypt(const std::string& text) {
    return EncryptUtils::getInst().Base64DecodeThenDecrypt(text);
}

}  // namespace commonutil
