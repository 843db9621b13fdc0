// The exported interface for the SDK's other components; here its text
// encryption for keeping short secrets in memory. It has no data members;
// the one instance is reached through getInst. The encryption calls run on
// the caller's thread and may be made from any thread at any time.
#pragma once

#include <string>

#include "qel_utils_export.h"

namespace commonutil {

class QEL_UTILS_API CommonUtilPrivateManager {
public:
    static CommonUtilPrivateManager& getInst();

    // There is nothing to copy: returns this object.
    CommonUtilPrivateManager& operator=(const CommonUtilPrivateManager& other);

    // The text form of `text` (left unchanged), valid only inside this
    // process; empty on failure.
    std::string EncryptThenBase64Encode(std::string& text);
    // 0, 1 or the cipher's own error code; on 0 `out` begins with the clear
    // bytes, without an added NUL.
    int Base64DecodeThenDecrypt(const std::string& text, char* out, int outSize);
    // The clear text up to its first NUL, empty on failure.
    std::string Base64DecodeThenDecrypt(const std::string& text);

private:
    CommonUtilPrivateManager() = default;
};

}  // namespace commonutil
