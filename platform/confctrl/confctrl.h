// Conference-control library stand-in: takes the terminal's public
// parameters. Each call returns the result set for it, 0 by default; only
// while a test has turned recording on is it recorded in the shared call
// record (callrecord/callrecord.h), with the record's fields as texts in
// field order. Otherwise nothing of the records is kept after the call.
#pragma once

#include <cstddef>

// 448 bytes of NUL-terminated texts.
struct TerminalPublicParam {
    char version[16];
    char deviceId[128];
    char brand[64];
    char deviceModel[32];
    char cpu[32];
    char resolution[32];
    char appId[32];
    char language[16];
    char osName[16];
    char osVersion[32];
    char carrier[16];
    char access[16];
    char accessSubtype[16];
};

// 512 bytes of NUL-terminated texts.
struct TerminalPublicSdkParam {
    char uuid[128];
    char account[128];
    char cloudgwxIp[128];
    char sbcIp[128];
};

static_assert(sizeof(TerminalPublicParam) == 448, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, deviceId) == 16, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, brand) == 144, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, deviceModel) == 208, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, cpu) == 240, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, resolution) == 272, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, appId) == 304, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, language) == 336, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, osName) == 352, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, osVersion) == 368, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, carrier) == 400, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, access) == 416, "TerminalPublicParam layout");
static_assert(offsetof(TerminalPublicParam, accessSubtype) == 432, "TerminalPublicParam layout");
static_assert(sizeof(TerminalPublicSdkParam) == 512, "TerminalPublicSdkParam layout");
static_assert(offsetof(TerminalPublicSdkParam, account) == 128, "TerminalPublicSdkParam layout");
static_assert(offsetof(TerminalPublicSdkParam, cloudgwxIp) == 256, "TerminalPublicSdkParam layout");
static_assert(offsetof(TerminalPublicSdkParam, sbcIp) == 384, "TerminalPublicSdkParam layout");

int kiv_confctrl_set_terminal_public_param(const TerminalPublicParam* param);
int kiv_confctrl_set_terminal_public_sdk_param(const TerminalPublicSdkParam* param);
