// The payload of a message-queue call. The queue keeps its own copy of each
// message it is given, made through Clone, and deletes that copy through a
// pointer to this class once the call has run; a poster keeps its own.
#pragma once

namespace commonutil {

class MessageObject {
public:
    // A new heap copy of the object, owned by the caller.
    virtual MessageObject* Clone() const = 0;
    virtual ~MessageObject();

protected:
    MessageObject() = default;
    MessageObject(const MessageObject&) = default;
    MessageObject& operator=(const MessageObject&) = default;
};

}  // namespace commonutil
