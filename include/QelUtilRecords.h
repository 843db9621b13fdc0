// The value records that cross the library's boundary. Each copies member by
// member; apart from ProxyInfo's password and the two ToInfoLog operations
// they hold no behaviour. They take no locks: one thread at a time per
// object.
#pragma once

#include <string>

#include "qel_utils_export.h"

namespace commonutil {

// One entry of the key=value configuration file.
class QEL_UTILS_API ConfigData {
public:
    ConfigData();
    ConfigData(std::string key, std::string value);
    ConfigData(const ConfigData& other);
    ~ConfigData();
    ConfigData& operator=(const ConfigData& other);

    std::string key;
    std::string value;
};

// A proxy to use; an empty proxyServer stands for a direct connection. The
// password is held only in the process-bound text form of EncryptUtils, never
// in clear; copies carry that text form as it is.
class QEL_UTILS_API ProxyInfo {
public:
    ProxyInfo();
    ProxyInfo(const ProxyInfo& other);
    ~ProxyInfo();
    void operator=(ProxyInfo other);

    void clear();
    // The clear password; empty when the stored text does not decrypt.
    std::string getProxyPassword() const;
    // Stores the text form of `password` (and wipes the clear copy it was
    // given); empty when encryption fails.
    void setProxyPassword(std::string password);

    std::string proxyServer;
    int proxyPort = 0;
    std::string proxyAccount;
    std::string proxyPassword;
};

// A row of the configuration cache.
class QEL_UTILS_API QelConfigCache {
public:
    QelConfigCache();
    QelConfigCache(const QelConfigCache& other);
    ~QelConfigCache();
    QelConfigCache& operator=(const QelConfigCache& other);

    int autoId = 0;  // below 1: the database assigns the row number
    std::string key;
    std::string value;
};

// Selects cache rows: keyType 1 the row whose key is `value`, 2 all rows,
// -1 (unset) nothing.
class QEL_UTILS_API QelMatchInfo {
public:
    QelMatchInfo();
    QelMatchInfo(const QelMatchInfo& other);
    ~QelMatchInfo();
    QelMatchInfo& operator=(const QelMatchInfo& other);

    std::string value;
    int keyType = -1;
};

// The UT records below are for the host; nothing in the library reads them.

class QEL_UTILS_API UTCustomParam {
public:
    UTCustomParam();
    explicit UTCustomParam(int value1);
    UTCustomParam(int value1, int value2, int value3);
    UTCustomParam(const UTCustomParam& other);
    ~UTCustomParam();
    UTCustomParam& operator=(const UTCustomParam& other);

    int value1 = 1;
    int value2 = 100;
    int value3 = 600000;
};

class QEL_UTILS_API UTContextPublicParam {
public:
    UTContextPublicParam();
    UTContextPublicParam(std::string text1, std::string text2, std::string text3, std::string text4,
                         std::string text5, std::string text6, std::string text7, std::string text8,
                         std::string text9, std::string text10, std::string text11, std::string text12,
                         std::string text13);
    UTContextPublicParam(const UTContextPublicParam& other);
    ~UTContextPublicParam();
    UTContextPublicParam& operator=(const UTContextPublicParam& other);

    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string text5;
    std::string text6;
    std::string text7;
    std::string text8;
    std::string text9;
    std::string text10;
    std::string text11;
    std::string text12;
    std::string text13;
};

class QEL_UTILS_API UTContextSpecialParam {
public:
    UTContextSpecialParam();
    UTContextSpecialParam(std::string text1, std::string text2, std::string text3, std::string text4,
                          std::string text5);
    UTContextSpecialParam(const UTContextSpecialParam& other);
    ~UTContextSpecialParam();
    UTContextSpecialParam& operator=(const UTContextSpecialParam& other);

    std::string text1;
    std::string text2;
    std::string text3;
    std::string text4;
    std::string text5;
};

class QEL_UTILS_API UTBrisaContextPublicParam {
public:
    UTBrisaContextPublicParam();
    explicit UTBrisaContextPublicParam(const std::string& text1);
    UTBrisaContextPublicParam(const UTBrisaContextPublicParam& other);
    ~UTBrisaContextPublicParam();
    UTBrisaContextPublicParam& operator=(const UTBrisaContextPublicParam& other);

    std::string text1;
};

class QEL_UTILS_API UTUpLoadParam {
public:
    UTUpLoadParam();
    UTUpLoadParam(std::string account, std::string token, int serverVantorPort, std::string serverVantorAddress,
                  std::string caCertPath, int tlsMode, int proxyPort, std::string proxyAddress,
                  std::string proxyAccount, std::string proxyPassword);
    UTUpLoadParam(const UTUpLoadParam& other);
    ~UTUpLoadParam();
    UTUpLoadParam& operator=(const UTUpLoadParam& other);

    // One info line; accounts and paths masked, token and password by length.
    void ToInfoLog() const;

    std::string account;
    std::string token;
    int serverVantorPort = 0;
    std::string serverVantorAddress;
    std::string caCertPath;
    int tlsMode = 0;
    int proxyPort = 0;
    std::string proxyAddress;
    std::string proxyAccount;
    std::string proxyPassword;
};

class QEL_UTILS_API UTPublicSdkParam {
public:
    UTPublicSdkParam();
    UTPublicSdkParam(std::string uuid, std::string account, std::string cloudgwxIp, std::string sbcIp,
                     std::string text5, std::string text6, std::string text7, std::string text8,
                     std::string text9, std::string text10);
    UTPublicSdkParam(const UTPublicSdkParam& other);
    ~UTPublicSdkParam();
    UTPublicSdkParam& operator=(const UTPublicSdkParam& other);

    // One info line with the first four fields, masked.
    void ToInfoLog() const;

    std::string uuid;
    std::string account;
    std::string cloudgwxIp;
    std::string sbcIp;
    std::string text5;
    std::string text6;
    std::string text7;
    std::string text8;
    std::string text9;
    std::string text10;
};

}  // namespace commonutil
