/*
 * Implements the records that carry settings and parameters between the host and the library.
 * Nearly all of it is construction and member-by-member copying. ProxyInfo does more: its setter
 * stores the password as encrypted Base64 text, copies and assignments carry that text unchanged,
 * and only the getter turns it back. UTUpLoadParam and UTPublicSdkParam can also write themselves
 * to the log, with identifying fields masked and secrets given as lengths.
 */
#include "QelUtilRecords.h"

#include <utility>

#include "base/Wiped.h"
#include "core/EncryptUtils.h"
#include "log/LogMask.h"
#include "log/UtilLogger.h"

namespace commonutil {

// The special members are defined here, out of line, so that the library
// exports them: a host's copies and destructions run the library's code.

ConfigData::ConfigData() = default;
// Taken by value and then moved: a temporary costs only moves, a named string one copy. In
// key(std::move(key)) the outer name is the member, the inner one the parameter.
ConfigData::ConfigData(std::string key, std::string value) : key(std::move(key)), value(std::move(value)) {}
// A class that declares its copy constructor gets no implicit move constructor, so std::move on
// such a record copies its strings unless the class declares a move itself. The same holds for the
// other records here.
ConfigData::ConfigData(const ConfigData& other) = default;
ConfigData::~ConfigData() = default;
ConfigData& ConfigData::operator=(const ConfigData& other) = default;

ProxyInfo::ProxyInfo() = default;
ProxyInfo::ProxyInfo(const ProxyInfo& other) = default;
ProxyInfo::~ProxyInfo() = default;

// The copy is made in the parameter before any member changes, so a copy that throws leaves the
// target as it was, and a = a works because other is a separate object. The void result rules out
// chains such as a = b = c. Members are listed by hand: a new field must be added here and in
// clear().
void ProxyInfo::operator=(ProxyInfo other) {
    proxyServer = std::move(other.proxyServer);
    proxyPort = other.proxyPort;
    proxyAccount = std::move(other.proxyAccount);
    proxyPassword = std::move(other.proxyPassword);
}

// Afterwards getProxyPassword returns an empty string without calling the decryption, as for a
// record whose password was never set.
void ProxyInfo::clear() {
    proxyServer.clear();
    proxyPort = 0;
    proxyAccount.clear();
    proxyPassword.clear();
}

// Decrypts anew on each call and keeps no plain copy in the record; the returned string belongs to
// the caller.
std::string ProxyInfo::getProxyPassword() const {
    // A password never set (or cleared) has no text form to decrypt.
    if (proxyPassword.empty()) {
        return std::string();
    }
    return EncryptUtils::getInst().Base64DecodeThenDecrypt(proxyPassword);
}

// The parameter is this method's own copy, so wiping it does not touch a named string the caller
// passed.
void ProxyInfo::setProxyPassword(std::string password) {
    proxyPassword = EncryptUtils::getInst().EncryptThenBase64Encode(password);
    // Must come after the encryption, which still reads the plain text.
    WipeText(password);
}

QelConfigCache::QelConfigCache() = default;
// Defaulted copies follow the class definition, so a field added there is carried along with no
// change here.
QelConfigCache::QelConfigCache(const QelConfigCache& other) = default;
QelConfigCache::~QelConfigCache() = default;
QelConfigCache& QelConfigCache::operator=(const QelConfigCache& other) = default;

QelMatchInfo::QelMatchInfo() = default;
QelMatchInfo::QelMatchInfo(const QelMatchInfo& other) = default;
QelMatchInfo::~QelMatchInfo() = default;
QelMatchInfo& QelMatchInfo::operator=(const QelMatchInfo& other) = default;

UTCustomParam::UTCustomParam() = default;
// Sets value1 alone; value2 and value3 get what the class declaration gives them. There is a form
// for one value and one for all three, but none for two.
UTCustomParam::UTCustomParam(int value1) : value1(value1) {}
UTCustomParam::UTCustomParam(int value1, int value2, int value3) : value1(value1), value2(value2), value3(value3) {}
UTCustomParam::UTCustomParam(const UTCustomParam& other) = default;
UTCustomParam::~UTCustomParam() = default;
UTCustomParam& UTCustomParam::operator=(const UTCustomParam& other) = default;

UTContextPublicParam::UTContextPublicParam() = default;
// All thirteen parameters have the same type, so only their position tells them apart: swapping
// the third and fourth arguments compiles and silently exchanges text3 and text4. Members are
// initialised in the order the class declares them, whatever the order of this list; that is
// harmless because each one reads only its own parameter.
UTContextPublicParam::UTContextPublicParam(std::string text1, std::string text2, std::string text3,
                                           std::string text4, std::string text5, std::string text6,
                                           std::string text7, std::string text8, std::string text9,
                                           std::string text10, std::string text11, std::string text12,
                                           std::string text13)
    : text1(std::move(text1)),
      text2(std::move(text2)),
      text3(std::move(text3)),
      text4(std::move(text4)),
      text5(std::move(text5)),
      text6(std::move(text6)),
      text7(std::move(text7)),
      text8(std::move(text8)),
      text9(std::move(text9)),
      text10(std::move(text10)),
      text11(std::move(text11)),
      text12(std::move(text12)),
      text13(std::move(text13)) {}
UTContextPublicParam::UTContextPublicParam(const UTContextPublicParam& other) = default;
UTContextPublicParam::~UTContextPublicParam() = default;
UTContextPublicParam& UTContextPublicParam::operator=(const UTContextPublicParam& other) = default;

UTContextSpecialParam::UTContextSpecialParam() = default;
// Code added to the body must read the members, because the parameters have been moved from by
// then.
UTContextSpecialParam::UTContextSpecialParam(std::string text1, std::string text2, std::string text3,
                                             std::string text4, std::string text5)
    : text1(std::move(text1)),
      text2(std::move(text2)),
      text3(std::move(text3)),
      text4(std::move(text4)),
      text5(std::move(text5)) {}
UTContextSpecialParam::UTContextSpecialParam(const UTContextSpecialParam& other) = default;
UTContextSpecialParam::~UTContextSpecialParam() = default;
UTContextSpecialParam& UTContextSpecialParam::operator=(const UTContextSpecialParam& other) = default;

UTBrisaContextPublicParam::UTBrisaContextPublicParam() = default;
// Takes a reference and copies, so the caller's string stays intact and even a temporary costs a
// copy.
UTBrisaContextPublicParam::UTBrisaContextPublicParam(const std::string& text1) : text1(text1) {}
UTBrisaContextPublicParam::UTBrisaContextPublicParam(const UTBrisaContextPublicParam& other) = default;
UTBrisaContextPublicParam::~UTBrisaContextPublicParam() = default;
UTBrisaContextPublicParam& UTBrisaContextPublicParam::operator=(const UTBrisaContextPublicParam& other) = default;

UTUpLoadParam::UTUpLoadParam() = default;
// Each port comes before its address, for the server and the proxy alike. tlsMode and proxyPort
// are neighbouring ints, so exchanging them compiles without an error.
UTUpLoadParam::UTUpLoadParam(std::string account, std::string token, int serverVantorPort,
                             std::string serverVantorAddress, std::string caCertPath, int tlsMode, int proxyPort,
                             std::string proxyAddress, std::string proxyAccount, std::string proxyPassword)
    : account(std::move(account)),
      token(std::move(token)),
      serverVantorPort(serverVantorPort),
      serverVantorAddress(std::move(serverVantorAddress)),
      caCertPath(std::move(caCertPath)),
      tlsMode(tlsMode),
      proxyPort(proxyPort),
      proxyAddress(std::move(proxyAddress)),
      proxyAccount(std::move(proxyAccount)),
      proxyPassword(std::move(proxyPassword)) {}
UTUpLoadParam::UTUpLoadParam(const UTUpLoadParam& other) = default;
UTUpLoadParam::~UTUpLoadParam() = default;
UTUpLoadParam& UTUpLoadParam::operator=(const UTUpLoadParam& other) = default;

// The token and the proxy password appear only as their number of characters: a token "abcd" is
// logged as 4. A secret added to this record should be logged in the same way, if at all.
void UTUpLoadParam::ToInfoLog() const {
    QEL_LOG_INFO("commonutil::UTUpLoadParam::ToInfoLog")
        << "[UT] uploadParam , account = " << MaskByLength(account) << " , token = " << token.size()
        << " , serverVantorPort = " << serverVantorPort << " , serverVantorAddress = " << serverVantorAddress
        << " , caCertPath = " << MaskByLength(caCertPath) << " , tlsMode = " << tlsMode
        << " , proxyPort = " << proxyPort << " , proxyAddress = " << proxyAddress
        << " , proxyAccount = " << MaskByLength(proxyAccount) << " , proxyPassword = " << proxyPassword.size();
}

UTPublicSdkParam::UTPublicSdkParam() = default;
// The numbered texts continue the parameter positions: text5 is the fifth parameter, after the
// four named ones.
UTPublicSdkParam::UTPublicSdkParam(std::string uuid, std::string account, std::string cloudgwxIp, std::string sbcIp,
                                   std::string text5, std::string text6, std::string text7, std::string text8,
                                   std::string text9, std::string text10)
    : uuid(std::move(uuid)),
      account(std::move(account)),
      cloudgwxIp(std::move(cloudgwxIp)),
      sbcIp(std::move(sbcIp)),
      text5(std::move(text5)),
      text6(std::move(text6)),
      text7(std::move(text7)),
      text8(std::move(text8)),
      text9(std::move(text9)),
      text10(std::move(text10)) {}
UTPublicSdkParam::UTPublicSdkParam(const UTPublicSdkParam& other) = default;
UTPublicSdkParam::~UTPublicSdkParam() = default;
UTPublicSdkParam& UTPublicSdkParam::operator=(const UTPublicSdkParam& other) = default;

// Logs the four named fields, each through the mask for its kind. text5 to text10 are left out, so
// the log does not show whether they were set.
void UTPublicSdkParam::ToInfoLog() const {
    QEL_LOG_INFO("commonutil::UTPublicSdkParam::ToInfoLog")
        << "[UT] UTPublicSdkParam, uuid = " << MaskIdOrName(uuid) << " , account = " << MaskByLength(account)
        << " , cloudgwxIp = " << MaskIpAddress(cloudgwxIp) << " , sbcIp = " << MaskIpAddress(sbcIp);
}

}  // namespace commonutil
