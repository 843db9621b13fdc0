// Conversions of the host's fixed-layout tracking records into the records
// that the tracking and conference-control libraries take. The tracking
// records hold pointers into the source record (and into the device
// identifier given), so they are valid only while those live: build them on
// the stack of the call that hands them over. The conference-control records
// hold bounded copies; a text that does not fit its field leaves it empty.
// Stateless: safe for concurrent use on distinct records.
#pragma once

#include "QelUtilCTypes.h"
#include "confctrl/confctrl.h"
#include "track/track.h"

namespace commonutil {

// deviceId stands in for the record's own deviceId.
void FillTrackPublicContext(const tagQelUtilPublicParam& param, const char* deviceId, TrackPublicContext& out);
// Carries the record's own deviceId; tenantId is not passed on.
void FillTerminalPublicParam(const tagQelUtilPublicParam& param, TerminalPublicParam& out);
void FillTrackEventContext(const tagQelUtilSpecialParam& param, TrackEventContext& out);
// The three numbers take the low 16 bits of the record's ints.
void FillTrackUploadInfo(const tagQelUtilUploadParam& param, TrackUploadInfo& out);
void FillTrackPublicSdkInfo(const tagQelUtilPublicSdkParam& param, TrackPublicSdkInfo& out);
// The first four texts only.
void FillTerminalPublicSdkParam(const tagQelUtilPublicSdkParam& param, TerminalPublicSdkParam& out);

}  // namespace commonutil
