// Filling the fixed-size records of the exported headers as a host fills
// them, for the suites that hand them to the library.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "QelUtilCTypes.h"

namespace qeltest {

// Copies `text` with its NUL into `field`; fails the test when it does not
// fit.
template <std::size_t N>
void SetText(char (&field)[N], const std::string& text) {
    ASSERT_LT(text.size(), N);
    std::memcpy(field, text.c_str(), text.size() + 1);
}

// An initialisation record: info level, `logSizeKB`, 2 files, the rest
// zero.
inline commonutil::tagQelUtilInitParam MakeInitParam(const std::string& logDir, const std::string& dbDir,
                                                     int logSizeKB) {
    commonutil::tagQelUtilInitParam param;
    std::memset(&param, 0, sizeof param);
    SetText(param.logPath, logDir);
    SetText(param.dbPath, dbDir);
    param.logLevel = commonutil::UTIL_LOG_LEVEL_INFO;
    param.logSize = logSizeKB;
    param.fileCount = 2;
    return param;
}

}  // namespace qeltest
