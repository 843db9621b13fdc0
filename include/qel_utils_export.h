// Marks the library's exported face. Everything else is hidden.
#pragma once

#define QEL_UTILS_API __attribute__((visibility("default")))
