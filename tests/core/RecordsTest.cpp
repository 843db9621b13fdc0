/*
 * Checks the library's plain records from several sides: the byte layout of the C structs, the
 * encrypted form of a proxy password, the values that constructors leave behind, and the text that
 * parameter objects write to the log. For the layout, small helpers write values into a zeroed
 * byte image, which is copied over the real struct and read back by field name. For the log, a
 * parameter object writes its line once, and the message part is cut out and compared as a whole.
 * Further searches of the log then make sure that no plain secret got into it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QelUtilCTypes.h"
#include "QelUtilRecords.h"
#include "log/LogMask.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using RecordsTest = qeltest::TempDirTest;

// The text of the one log line written under `site`, behind "{site[n]} ".
std::string LogTextOf(const std::string& site) {
    // Lines are matched by "{site[" without the number, and the message starts 3 characters after
    // the start of "]} ". A line without that ending is kept whole, so the comparison fails with
    // the full line on show.
    std::vector<std::string> found;
    for (const std::string& line : qeltest::MainLogLines()) {
        const std::size_t at = line.find("{" + site + "[");
        if (at != std::string::npos) {
            const std::size_t end = line.find("]} ", at);
            found.push_back(end == std::string::npos ? line : line.substr(end + 3));
        }
    }
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. With no line
    // found, the empty result makes the caller's comparison fail too.
    EXPECT_EQ(found.size(), 1u) << site;
    return found.empty() ? std::string() : found[0];
}

// Writes the lowest byte first: 5120 is 0x1400 and becomes 00 14 00 00. The caller must leave four
// bytes of room behind the offset, as nothing is checked here.
void PutInt(std::vector<unsigned char>& image, std::size_t offset, unsigned int value) {
    for (int i = 0; i < 4; ++i) {
        image[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The + 1 copies the closing NUL as well, so the text ends correctly whatever stood in the image
// before.
void PutText(std::vector<unsigned char>& image, std::size_t offset, const char* text) {
    std::memcpy(&image[offset], text, std::strlen(text) + 1);
}

// The records are the memory form in which a host hands over its values:
// a byte image laid out at the pinned offsets, little-endian, reads back
// field by field. (Every size and offset is also pinned at compile time.)
TEST_F(RecordsTest, HostByteImagesReadBackFieldByField) {
    // The image is as large as the struct, so the copy below fills the struct exactly and leaves
    // no byte of it uninitialised.
    std::vector<unsigned char> init(sizeof(tagQelUtilInitParam), 0);
    PutText(init, 0, "/var/log/qel");
    // The path text has bytes 0 to 511, the three integers follow four bytes apart, and the second
    // path starts at 524, directly behind the last of them.
    PutInt(init, 512, 2);
    PutInt(init, 516, 5120);
    PutInt(init, 520, 3);
    PutText(init, 524, "/var/lib/qel");
    tagQelUtilInitParam initParam;
    std::memcpy(&initParam, init.data(), init.size());
    EXPECT_STREQ(initParam.logPath, "/var/log/qel");
    EXPECT_EQ(initParam.logLevel, UTIL_LOG_LEVEL_INFO);
    EXPECT_EQ(initParam.logSize, 5120);
    EXPECT_EQ(initParam.fileCount, 3);
    EXPECT_STREQ(initParam.dbPath, "/var/lib/qel");

    // The host name lies between the address type at 0 and the first counter at 260, which gives
    // it 256 bytes.
    std::vector<unsigned char> result(sizeof(tagQelPingResult), 0);
    PutInt(result, 0, 2);
    PutText(result, 4, "example.test");
    PutInt(result, 260, 10);
    PutInt(result, 264, 1);
    PutInt(result, 268, 30);
    PutInt(result, 272, 5);
    PutInt(result, 276, 12);
    tagQelPingResult pingResult;
    std::memcpy(&pingResult, result.data(), result.size());
    EXPECT_EQ(pingResult.addrType, PING_ADDR_TYPE_DOMAIN);
    EXPECT_STREQ(pingResult.hostname, "example.test");
    EXPECT_EQ(pingResult.sendPacketNum, 10u);
    EXPECT_EQ(pingResult.lossPacketNum, 1u);
    EXPECT_EQ(pingResult.maxDelayTime, 30u);
    EXPECT_EQ(pingResult.minDelayTime, 5u);
    EXPECT_EQ(pingResult.avgDelayTime, 12u);

    // The port at 256 separates the server name from the account. The account starts at 260 and
    // the password at 388, 128 bytes later.
    std::vector<unsigned char> proxy(sizeof(tagQelUtilProxyInfo), 0);
    PutText(proxy, 0, "proxy.example.test");
    PutInt(proxy, 256, 3128);
    PutText(proxy, 260, "alice");
    PutText(proxy, 388, "s3cret");
    tagQelUtilProxyInfo proxyInfo;
    std::memcpy(&proxyInfo, proxy.data(), proxy.size());
    EXPECT_STREQ(proxyInfo.proxyServer, "proxy.example.test");
    EXPECT_EQ(proxyInfo.proxyPort, 3128);
    EXPECT_STREQ(proxyInfo.proxyAccount, "alice");
    EXPECT_STREQ(proxyInfo.proxyAccPswd, "s3cret");
}

TEST_F(RecordsTest, ProxyPasswordIsKeptOnlyInItsTextForm) {
    ProxyInfo proxy;
    proxy.proxyServer = "proxy.example.test";
    proxy.proxyPort = 8080;
    proxy.proxyAccount = "alice";
    proxy.setProxyPassword("correct horse");

    // The public field must hold something, but not the plain password. Only the getter turns it
    // back into the original text.
    EXPECT_FALSE(proxy.proxyPassword.empty());
    EXPECT_EQ(proxy.proxyPassword.find("correct horse"), std::string::npos);
    EXPECT_EQ(proxy.getProxyPassword(), "correct horse");

    // Equal text forms show that copying takes over the stored text instead of producing a new
    // one, and the copy can still be read on its own.
    const ProxyInfo copied(proxy);
    EXPECT_EQ(copied.proxyPassword, proxy.proxyPassword) << "a copy carries the text form as it is";
    EXPECT_EQ(copied.getProxyPassword(), "correct horse");

    ProxyInfo assigned;
    assigned = proxy;
    EXPECT_EQ(assigned.proxyServer, "proxy.example.test");
    EXPECT_EQ(assigned.proxyPort, 8080);
    EXPECT_EQ(assigned.proxyAccount, "alice");
    EXPECT_EQ(assigned.getProxyPassword(), "correct horse");
    EXPECT_EQ(proxy.getProxyPassword(), "correct horse") << "the source keeps its password";

    // Changing the source after the assignment shows that the two objects share no password: the
    // source now reads empty and the assigned one still gives the old text.
    proxy.setProxyPassword("");
    EXPECT_EQ(proxy.getProxyPassword(), "");
    EXPECT_EQ(assigned.getProxyPassword(), "correct horse");

    EXPECT_EQ(qeltest::CountLogLines("correct horse"), 0);
}

TEST_F(RecordsTest, ClearEmptiesEverythingAndThePasswordReadsEmpty) {
    ProxyInfo proxy;
    proxy.proxyServer = "proxy.example.test";
    proxy.proxyPort = 8080;
    proxy.proxyAccount = "alice";
    proxy.setProxyPassword("pw");

    // Clearing must also empty the stored text form, not just the visible fields, or the getter
    // would still return the old password.
    proxy.clear();
    EXPECT_EQ(proxy.proxyServer, "");
    EXPECT_EQ(proxy.proxyPort, 0);
    EXPECT_EQ(proxy.proxyAccount, "");
    EXPECT_EQ(proxy.proxyPassword, "");
    EXPECT_EQ(proxy.getProxyPassword(), "");

    EXPECT_EQ(ProxyInfo().getProxyPassword(), "") << "a password never set reads empty";
    // Without any text form to decrypt, nothing fails.
    EXPECT_EQ(qeltest::CountLogLines("GNB_BASE64Decode error"), 0);
}

TEST_F(RecordsTest, DefaultsAndConstructors) {
    struct Case {
        UTCustomParam param;
        int value1, value2, value3;
    };
    // The short constructors fill in the rest: with one argument only value1 changes, and value2
    // and value3 stay at 100 and 600000.
    const Case cases[] = {
        {UTCustomParam(), 1, 100, 600000},
        {UTCustomParam(5), 5, 100, 600000},
        {UTCustomParam(7, 8, 9), 7, 8, 9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.param.value1, c.value1);
        EXPECT_EQ(c.param.value2, c.value2);
        EXPECT_EQ(c.param.value3, c.value3);
    }

    // The key type starts at -1 and not at 0, unlike the numeric fields checked below it.
    const QelMatchInfo match;
    EXPECT_EQ(match.keyType, -1);
    EXPECT_EQ(match.value, "");
    const QelConfigCache row;
    EXPECT_EQ(row.autoId, 0);
    const ProxyInfo proxy;
    EXPECT_EQ(proxy.proxyPort, 0);

    const ConfigData data("k", "v");
    ConfigData other;
    other = data;
    EXPECT_EQ(other.key, "k");
    EXPECT_EQ(other.value, "v");

    // Each argument is different, so a shift in the long parameter list shows up at the first,
    // middle or last field.
    const UTContextPublicParam pub("1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13");
    EXPECT_EQ(pub.text1, "1");
    EXPECT_EQ(pub.text7, "7");
    EXPECT_EQ(pub.text13, "13");
    const UTContextSpecialParam special("a", "b", "c", "d", "e");
    EXPECT_EQ(special.text1, "a");
    EXPECT_EQ(special.text5, "e");
    EXPECT_EQ(UTBrisaContextPublicParam("brisa").text1, "brisa");
}

TEST_F(RecordsTest, UploadParamLogLineMasksAccountsAndGivesSecretsByLength) {
    const UTUpLoadParam param("alice.smith@example.test", "token-0123456789", 443, "ut.example.test",
                              "/etc/qel/ca-bundle.pem", 1, 3128, "10.1.2.3", "proxy-user", "proxy-password");
    param.ToInfoLog();

    // The expected text calls the mask function itself, so it fixes which fields are masked, not
    // how a mask looks. Token and proxy password appear only as lengths: "token-0123456789" has 6
    // + 10 = 16 characters and "proxy-password" has 14. Ports, addresses and the TLS mode appear
    // in full.
    const std::string expected = "[UT] uploadParam , account = " + MaskByLength("alice.smith@example.test") +
                                 " , token = 16 , serverVantorPort = 443 , serverVantorAddress = ut.example.test"
                                 " , caCertPath = " +
                                 MaskByLength("/etc/qel/ca-bundle.pem") +
                                 " , tlsMode = 1 , proxyPort = 3128 , proxyAddress = 10.1.2.3"
                                 " , proxyAccount = " +
                                 MaskByLength("proxy-user") + " , proxyPassword = 14";
    EXPECT_EQ(LogTextOf("commonutil::UTUpLoadParam::ToInfoLog"), expected);
    // The certificate path is searched by a piece of its file name, so a line that shows only part
    // of the path is caught as well.
    for (const char* secret : {"alice.smith@example.test", "token-0123456789", "ca-bundle", "proxy-user",
                               "proxy-password"}) {
        EXPECT_EQ(qeltest::CountLogLines(secret), 0) << secret;
    }
}

TEST_F(RecordsTest, PublicSdkParamLogLineMasksTheFirstFourAndOmitsTheRest) {
    const UTPublicSdkParam param("0123456789abcdef0123456789abcdef", "bob@example.test", "192.168.10.20",
                                 "172.16.0.5", "t5-value", "t6-value", "t7", "t8", "t9", "t10-value");
    param.ToInfoLog();

    // Three masks are in play: one for the id, one by length for the account, and one for both IP
    // addresses. Nothing may follow the fourth value, because the whole message is compared.
    const std::string expected = "[UT] UTPublicSdkParam, uuid = " + MaskIdOrName("0123456789abcdef0123456789abcdef") +
                                 " , account = " + MaskByLength("bob@example.test") +
                                 " , cloudgwxIp = " + MaskIpAddress("192.168.10.20") +
                                 " , sbcIp = " + MaskIpAddress("172.16.0.5");
    EXPECT_EQ(LogTextOf("commonutil::UTPublicSdkParam::ToInfoLog"), expected);
    // The fifth and the tenth value stand for the two ends of the range that is left out of the
    // line.
    for (const char* hidden : {"bob@example.test", "192.168.10.20", "172.16.0.5", "t5-value", "t10-value"}) {
        EXPECT_EQ(qeltest::CountLogLines(hidden), 0) << hidden;
    }
}

}  // namespace
}  // namespace commonutil
