/*
 * Defines the virtual destructor that deleting a clone through MessageObject needs.
 */
#include "core/MessageObject.h"

namespace commonutil {

MessageObject::~MessageObject() = default;

}  // namespace commonutil
