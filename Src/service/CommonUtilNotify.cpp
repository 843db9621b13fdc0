#include "service/CommonUtilNotify.h"

void CommonUtilNotify::OnUsingProxyChange(const commonutil::ProxyInfo& /*proxy*/) {
    // The proxy-change notification for the host is not produced yet; when
    // it is, it goes through ChannelA().PushReply, never SendReplyText.
}
