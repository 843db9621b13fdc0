#include "QelUtilCallbacks.h"

namespace commonutil {

// Out of line so that the library exports the interfaces' special members,
// virtual tables and type information. The interfaces hold no data: copying
// copies nothing.

GlobalCallback::GlobalCallback() = default;
GlobalCallback::GlobalCallback(const GlobalCallback&) {}
GlobalCallback::~GlobalCallback() = default;
GlobalCallback& GlobalCallback::operator=(const GlobalCallback&) { return *this; }

GetProxyCompletedCallback::GetProxyCompletedCallback() = default;
GetProxyCompletedCallback::GetProxyCompletedCallback(const GetProxyCompletedCallback&) {}
GetProxyCompletedCallback::~GetProxyCompletedCallback() = default;
GetProxyCompletedCallback& GetProxyCompletedCallback::operator=(const GetProxyCompletedCallback&) { return *this; }

QelPingCallBack::QelPingCallBack() = default;
QelPingCallBack::QelPingCallBack(const QelPingCallBack&) {}
QelPingCallBack::~QelPingCallBack() = default;
QelPingCallBack& QelPingCallBack::operator=(const QelPingCallBack&) { return *this; }

}  // namespace commonutil
