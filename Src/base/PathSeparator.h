// The one path separator of the library and the trailing-separator join:
// every join of a directory and a name, and every trailing separator, uses
// them. Stateless; safe for concurrent use.
#pragma once

#include <string>

namespace commonutil {

constexpr char kPathSep = '/';

// directory with kPathSep appended unless it is empty or already ends in
// one, ready for a file name to be joined on. Applying it again changes
// nothing.
inline std::string WithTrailingSeparator(std::string directory) {
    if (!directory.empty() && directory.back() != kPathSep) {
        directory += kPathSep;
    }
    return directory;
}

}  // namespace commonutil
