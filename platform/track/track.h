// Usage-tracking library stand-in. Takes the public context, the user and
// media tracks, event starts and finishes and the upload settings of the
// host. There is no tracking server here: every call returns the result set
// for it, 0 by default, and is recorded in the shared call record
// (callrecord/callrecord.h) only while a test has turned recording on. The
// records handed in hold pointers into the caller's memory and are valid
// only during the call; nothing is kept that points into them, and with
// recording off nothing of them is kept at all.
#pragma once

#include <cstdint>

// 14 texts, in this order.
struct TrackPublicContext {
    const char* version;
    const char* deviceId;
    const char* brand;
    const char* deviceModel;
    const char* cpu;
    const char* resolution;
    const char* appId;
    const char* language;
    const char* osName;
    const char* osVersion;
    const char* carrier;
    const char* access;
    const char* accessSubtype;
    const char* tenantId;
};

struct TrackEventContext {
    const char* eventId;
    const char* arg1;
    const char* arg2;
    const char* arg3;
    const char* args;
};

// Field order and the widths of the numbers are fixed; pointers are native.
struct TrackUploadInfo {
    const char* account;
    const char* token;
    const char* serverAddress;
    std::uint16_t serverPort;
    const char* caCertPath;
    std::uint16_t tlsMode;
    std::uint16_t proxyPort;
    const char* proxyAddress;
    const char* proxyAccount;
    const char* proxyPassword;
};

// The ten texts of the SDK's public parameters, in record order.
struct TrackPublicSdkInfo {
    const char* uuid;
    const char* account;
    const char* cloudgwxIp;
    const char* sbcIp;
    const char* text5;
    const char* text6;
    const char* text7;
    const char* text8;
    const char* text9;
    const char* text10;
};

// Recorded as numbers {logLevel, logSize, fileCount}, texts {logDir, workDir}.
int InitUnifiedTrack(int logLevel, int logSize, int fileCount, const char* logDir, const char* workDir);
// Each records its record's texts in field order (numbers of the upload
// record: serverPort, tlsMode, proxyPort).
int Track_ConfigBrisaContextPublicParam(const TrackPublicContext* context);
int Track_AddUserTrack(const TrackEventContext* context);
int Track_AddMediaTrack(const TrackEventContext* context);
// Texts {index}.
int Track_StartEvent(const char* index);
// Texts {index, then the context's five}.
int Track_FinishEvent(const char* index, const TrackEventContext* context);
int Track_UploadUserTrack();
int Track_ConfigUploadParam(const TrackUploadInfo* info);
int Track_ConfigPublicSdkParam(const TrackPublicSdkInfo* info);
