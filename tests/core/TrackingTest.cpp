// The tracking and conference-control calls of CommonUtil and
// CommonUtilPrivateManager, observed through the platform call record.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CommonUtil.h"
#include "CommonUtilPrivateManager.h"
#include "callrecord/callrecord.h"
#include "core/CommonUtilManager.h"
#include "os_adapter/os_adapter.h"
#include "safebnd/safebnd.h"
#include "support/HostRecords.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::CountLogLines;
using qeltest::SetText;
using Texts = std::vector<std::string>;

// Each text is distinct, so a field passed in another's place shows up in the comparisons. The
// fourteen texts are set in the order in which tracking receives them, which is why the tests can
// say that texts[1] is the deviceId. The memset comes first, so bytes not covered by a text are
// zero rather than leftovers of the stack.
tagQelUtilPublicParam MakePublicParam() {
    tagQelUtilPublicParam p;
    std::memset(&p, 0, sizeof p);
    SetText(p.version, "1.2.3");
    SetText(p.deviceId, "host-device-id");
    SetText(p.brand, "brand-b");
    SetText(p.deviceModel, "model-m");
    SetText(p.cpu, "cpu-c");
    SetText(p.resolution, "1920x1080");
    SetText(p.appId, "app-a");
    SetText(p.language, "en-GB");
    SetText(p.osName, "os-n");
    SetText(p.osVersion, "os-v");
    SetText(p.carrier, "carrier-c");
    SetText(p.access, "wifi");
    SetText(p.accessSubtype, "5g");
    SetText(p.tenantId, "tenant-t");
    return p;
}

// The five texts match kEventTexts one for one and in order. A change to either has to be made in
// both, or the event tests fail.
tagQelUtilSpecialParam MakeSpecialParam() {
    tagQelUtilSpecialParam p;
    std::memset(&p, 0, sizeof p);
    SetText(p.eventId, "event-e");
    SetText(p.arg1, "arg-1");
    SetText(p.arg2, "arg-2");
    SetText(p.arg3, "arg-3");
    SetText(p.args, "{\"more\":1}");
    return p;
}

// Tracking receives all ten of these texts, conference control just the first four. The numbered
// fields t5 to t10 therefore show which of the two calls a record belongs to.
tagQelUtilPublicSdkParam MakePublicSdkParam() {
    tagQelUtilPublicSdkParam p;
    std::memset(&p, 0, sizeof p);
    SetText(p.uuid, "uuid-u");
    SetText(p.account, "account-a");
    SetText(p.cloudgwxIp, "10.0.0.1");
    SetText(p.sbcIp, "10.0.0.2");
    SetText(p.text5, "t5");
    SetText(p.text6, "t6");
    SetText(p.text7, "t7");
    SetText(p.text8, "t8");
    SetText(p.text9, "t9");
    SetText(p.text10, "t10");
    return p;
}

const Texts kEventTexts = {"event-e", "arg-1", "arg-2", "arg-3", "{\"more\":1}"};

class TrackingTest : public qeltest::TempDirTest {
protected:
    // Recording is off unless a test asks for it, so the fixture turns it on after the base class
    // has prepared the directory. TrackingUnrecordedTest uses the base class directly and so runs
    // without it.
    void SetUp() override {
        qeltest::TempDirTest::SetUp();
        kiv::TestSetRecording(true);
    }

    // The reset comes after initialisation, so that a test which counts calls sees only those it
    // makes itself. Tests that want the state before initialisation simply don't call this.
    void Init() {
        ASSERT_EQ(CommonUtil::getInst().InitCommonUtil(qeltest::MakeInitParam(Dir(), Dir(), 1024), nullptr), 0);
        kiv::TestResetRecord();
    }

    CommonUtil& util = CommonUtil::getInst();
    CommonUtilPrivateManager& priv = CommonUtilPrivateManager::getInst();
};

// The texts are kept masked so that the test's own copies never match.
constexpr unsigned char kMask = 0x5A;

// XOR with the same mask undoes itself, so one operation both hides and reveals: 'u' is 0x75 and
// becomes 0x2F, and 0x2F gives 0x75 again. It works on each character alone, so masking two parts
// and joining them gives the same bytes as masking the joined text. A 'Z' would become a zero
// byte, which std::string carries like any other.
std::string Masked(const std::string& text) {
    std::string masked = text;
    for (char& c : masked) {
        c = static_cast<char>(static_cast<unsigned char>(c) ^ kMask);
    }
    return masked;
}

// Writes the text that `masked` hides into `field`, with its NUL; no other
// copy of the clear text is made.
template <std::size_t N>
void Unmask(char (&field)[N], const std::string& masked) {
    // The comparison is strict because the closing NUL needs a byte of its own: a field of 64
    // takes at most 63 characters. ASSERT_LT returns from the function on failure, before anything
    // is written, and for that the function has to return void.
    ASSERT_LT(masked.size(), N);
    for (std::size_t i = 0; i < masked.size(); ++i) {
        field[i] = static_cast<char>(static_cast<unsigned char>(masked[i]) ^ kMask);
    }
    field[masked.size()] = '\0';
}

// Unmasks one byte at a time and compares it with the memory read, so the clear text is never put
// together here. The caller must see to it that at + masked.size() stays within the bytes, as
// there is no bounds check.
bool HoldsAt(const std::vector<char>& bytes, std::size_t at, const std::string& masked) {
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if ((static_cast<unsigned char>(bytes[at + i]) ^ kMask) != static_cast<unsigned char>(masked[i])) {
            return false;
        }
    }
    return true;
}

// True when the text that `masked` hides lies anywhere in this process's
// writable memory. Read through /proc/self/mem, so no byte is touched
// directly (also under a sanitizer); the sanitizers' huge shadow mappings
// are passed over.
bool WritableMemoryHolds(const std::string& masked) {
    // Regions above 1 GiB are skipped, while one of exactly that size is still searched. The step
    // between reads is 1 MiB, or 1048576 bytes.
    constexpr std::uintptr_t kLargestRegion = std::uintptr_t{1} << 30;
    constexpr std::size_t kChunk = 1 << 20;
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // True is the answer that can't pass for success: the upload test reads it as a text still
    // being held and ends with a status other than 0.
    if (mem < 0) {
        ADD_FAILURE() << "cannot read /proc/self/mem";
        return true;
    }
    // The buffer is one text longer than the step. With a text of 20 bytes it holds 1048596, so a
    // text starting at offset 1048570 lies whole in the first read although it crosses the 1 MiB
    // mark. The buffer is itself writable memory that the search may read, which does no harm as
    // reading stops at the first match.
    std::vector<char> bytes(kChunk + masked.size());
    std::ifstream maps("/proc/self/maps");
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        fields >> range >> perms;
        // A usable line starts with a range and permissions, such as "1000-3000 rw-p". Lines
        // without a dash in the range are dropped here, before std::stoull, which throws when it
        // finds no number.
        const std::size_t dash = range.find('-');
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w' || dash == std::string::npos) {
            continue;
        }
        const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - begin > kLargestRegion) {
            continue;
        }
        // Chunks overlap by the text's length, so a text across a chunk's
        // end is found too.
        for (std::uintptr_t at = begin; !found && at < end; at += kChunk) {
            // The last read of a region is cut to what is left of it, so a read doesn't run on
            // into the next mapping.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(end - at, bytes.size()));
            // A mapping may have gone since its line was read, in which case pread gives -1. The
            // size is cast to the signed type for that reason: compared as unsigned, -1 would
            // count as a huge read. A rest shorter than the text can be skipped too, since the
            // overlap of the read before it already covered it.
            const ssize_t got = pread(mem, bytes.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(masked.size())) {
                continue;
            }
            // memchr finds the candidates for the first character: a loop
            // over every byte is far too slow under ThreadSanitizer.
            const char* const data = bytes.data();
            // The last position at which the whole text still fits. For 100 bytes read and a text
            // of 20 it is offset 80, so HoldsAt looks at bytes 80 to 99 and no further, and never
            // at what an earlier, longer read left in the buffer.
            const char* const last = data + (static_cast<std::size_t>(got) - masked.size());
            const int first = static_cast<unsigned char>(masked[0]) ^ kMask;
            for (const char* p = data; !found && p <= last; ++p) {
                // The length includes the position last itself, hence the + 1. On a candidate that
                // doesn't match, the loop's ++p moves one byte on; a null result must leave the
                // loop before that increment.
                p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
                if (p == nullptr) {
                    break;
                }
                found = HoldsAt(bytes, static_cast<std::size_t>(p - data), masked);
            }
        }
    }
    close(mem);
    // The chunk that matched holds the text: it must not stay behind in
    // freed memory for the next search to find.
    (void)memset_s(bytes.data(), bytes.size(), 0, bytes.size());
    return found;
}

// Without a test turning recording on, what the host hands to tracking is
// forgotten when the call returns.
using TrackingUnrecordedTest = qeltest::TempDirTest;

// Makes 60000 calls, each with a full args field, so a record that kept them would grow with every
// round. ASSERT inside the loop ends the test at the first wrong answer instead of reporting
// thousands.
TEST_F(TrackingUnrecordedTest, ManyLargeCallsKeepNothing) {
    CommonUtil& util = CommonUtil::getInst();
    tagQelUtilSpecialParam special = MakeSpecialParam();
    // One less than the field's size leaves room for the NUL.
    SetText(special.args, std::string(sizeof special.args - 1, 'x'));
    // A set result has to work without recording as well. Only this function gets one, so the
    // other two calls still answer 0.
    kiv::TestSetCallResult("Track_AddUserTrack", 3);
    for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(util.UTAddUserTrack(special), 3) << "the set result still answers";
        ASSERT_EQ(util.UTAddMediaTrack(special), 0);
        ASSERT_EQ(util.UTFinishEvent("index", 5, special), 0);
    }
    EXPECT_EQ(util.UTConfigPublicParam(MakePublicParam()), 0);
    EXPECT_EQ(CommonUtilPrivateManager::getInst().ConfigPublicSdkParam(MakePublicSdkParam()), 0);
    // The list and the byte count are both checked, so neither whole calls nor counted text may
    // remain.
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
    EXPECT_EQ(kiv::TestRecordedBytes(), 0u);
}

TEST_F(TrackingUnrecordedTest, UploadTokenAndProxyPasswordAreNotKept) {
    // In a child of its own, so that no other test's memory is searched.
    const int status = qeltest::InChildProcess([] {
        // Made at run time and only ever held masked, so that neither a
        // constant of the binary nor a freed copy holds them in clear.
        const std::string suffix = Masked(std::to_string(QMOS_Random()));
        // The prefix and the random digits are masked separately and joined afterwards, so the
        // complete token never exists in clear before Unmask writes it into the record.
        const std::string token = Masked("upload-token-") + suffix;
        const std::string password = Masked("proxy-password-") + suffix;
        auto* param = new tagQelUtilUploadParam;
        std::memset(param, 0, sizeof *param);
        SetText(param->account, "acc");
        Unmask(param->token, token);
        Unmask(param->proxyPassword, password);
        // Done while the record still holds both texts. Without this check, a search that can find
        // nothing at all would make the final one pass.
        if (!WritableMemoryHolds(token) || !WritableMemoryHolds(password)) {
            return 2;  // the search would not find them
        }
        const int result = CommonUtilPrivateManager::getInst().ConfigUploadParam(*param);
        // The test's own copy has to go before the last search, or that search would find it. A
        // plain memset just before delete may be dropped by the compiler, because nothing reads
        // the bytes afterwards.
        memset_s(param, sizeof *param, 0, sizeof *param);
        delete param;
        if (result != 0) {
            return 3;
        }
        // The two answers are added so that one status tells both: 4 for the token, 8 for the
        // password, 12 when both are still there.
        return (WritableMemoryHolds(token) ? 4 : 0) + (WritableMemoryHolds(password) ? 8 : 0);
    });
    EXPECT_EQ(status, 0) << "2: not found while held; 3: call failed; 4: token kept; 8: password kept";
}

TEST_F(TrackingTest, EventCallsRefuseMissingIndexOrLengthWithoutCalling) {
    const tagQelUtilSpecialParam special = MakeSpecialParam();
    struct Case {
        const char* index;
        int length;
    };
    // The pair of a null index with length 5 shows that the index alone is enough for a refusal,
    // and the pairs with "idx" show the same for a length of 0 or below. Both calls answer 19
    // before anything reaches the platform, so the record stays empty.
    for (const Case& c : {Case{"idx", 0}, Case{"idx", -1}, Case{"idx", -100}, Case{nullptr, 5}, Case{nullptr, 0}}) {
        EXPECT_EQ(util.UTStartEvent(c.index, c.length), 19) << c.length;
        EXPECT_EQ(util.UTFinishEvent(c.index, c.length, special), 19) << c.length;
    }
    EXPECT_TRUE(kiv::TestRecordedCalls().empty());
}

TEST_F(TrackingTest, EventCallsPassTheirTextsAndTheTrackingResult) {
    const tagQelUtilSpecialParam special = MakeSpecialParam();
    struct Case {
        const char* function;
        std::function<int()> call;
        Texts texts;
    };
    // The lambdas hold references to special and the fixture, which outlive the list. A length of
    // 1 is the smallest that gets through, as 0 is refused.
    const std::vector<Case> cases = {
        {"Track_StartEvent", [&] { return util.UTStartEvent("index-9", 1); }, {"index-9"}},
        // The index goes first; the context keeps the record's own eventId.
        {"Track_FinishEvent", [&] { return util.UTFinishEvent("index-9", 7, special); },
         {"index-9", "event-e", "arg-1", "arg-2", "arg-3", "{\"more\":1}"}},
        {"Track_AddUserTrack", [&] { return util.UTAddUserTrack(special); }, kEventTexts},
        {"Track_AddMediaTrack", [&] { return util.UTAddMediaTrack(special); }, kEventTexts},
    };
    for (const Case& c : cases) {
        kiv::TestResetRecord();
        // Each call is made twice, first with the default result 0 and then with 42, so the
        // returned number must come from the tracking function and can't be a constant.
        EXPECT_EQ(c.call(), 0) << c.function;
        kiv::TestSetCallResult(c.function, 42);
        EXPECT_EQ(c.call(), 42) << c.function;
        const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
        ASSERT_EQ(calls.size(), 2u) << c.function;
        for (const kiv::PlatformCall& call : calls) {
            EXPECT_EQ(call.function, c.function);
            EXPECT_EQ(call.texts, c.texts) << c.function;
        }
    }
}

// One host record becomes two calls that differ in two places. Conference control gets the host's
// deviceId and thirteen texts; tracking gets the library's device guid in its place and the
// tenantId as a fourteenth.
TEST_F(TrackingTest, PublicParamGoesToConferenceControlThenTrackingWithTheDeviceGuid) {
    Init();
    const std::string guid = CommonUtilManager::getInst()->GetDeviceGuid();
    ASSERT_EQ(guid.size(), 64u);
    // Different results other than 0 are set for the two calls, so the 0 expected below proves
    // that neither is passed on.
    kiv::TestSetCallResult("kiv_confctrl_set_terminal_public_param", 5);
    kiv::TestSetCallResult("Track_ConfigBrisaContextPublicParam", 6);

    EXPECT_EQ(util.UTConfigPublicParam(MakePublicParam()), 0) << "0 whatever the libraries answer";

    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "kiv_confctrl_set_terminal_public_param");
    EXPECT_EQ(calls[0].texts, (Texts{"1.2.3", "host-device-id", "brand-b", "model-m", "cpu-c", "1920x1080", "app-a",
                                     "en-GB", "os-n", "os-v", "carrier-c", "wifi", "5g"}))
        << "the host's own deviceId, and no tenantId";
    EXPECT_EQ(calls[1].function, "Track_ConfigBrisaContextPublicParam");
    EXPECT_EQ(calls[1].texts, (Texts{"1.2.3", guid, "brand-b", "model-m", "cpu-c", "1920x1080", "app-a", "en-GB",
                                     "os-n", "os-v", "carrier-c", "wifi", "5g", "tenant-t"}));
    EXPECT_EQ(CountLogLines("} [UT] UTConfigPublicParam start!"), 1);
}

TEST_F(TrackingTest, PublicParamBeforeInitGivesTrackingAnEmptyDeviceId) {
    EXPECT_EQ(util.UTConfigPublicParam(MakePublicParam()), 0);
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("Track_ConfigBrisaContextPublicParam");
    ASSERT_EQ(track.size(), 1u);
    // The size is asserted before the indexing, since texts[1] would be out of bounds in a shorter
    // list.
    ASSERT_EQ(track[0].texts.size(), 14u);
    EXPECT_EQ(track[0].texts[1], "");
    // An empty text and a null pointer are told apart by textIsNull: tracking must be given a
    // pointer to an empty text.
    EXPECT_FALSE(track[0].textIsNull[1]);
    const std::vector<kiv::PlatformCall> terminal = kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_param");
    ASSERT_EQ(terminal.size(), 1u);
    EXPECT_EQ(terminal[0].texts[1], "host-device-id");
}

TEST_F(TrackingTest, TextsTooLongForConferenceControlFieldsArriveEmpty) {
    tagQelUtilPublicParam p = MakePublicParam();
    // The lengths lie on both sides of the limits, counting the NUL. 31 characters need 32 bytes
    // and just fit char[32], while 32 characters need 33 and don't. A text that doesn't fit
    // arrives empty rather than cut short, and the call still returns 0.
    SetText(p.deviceId, std::string(63, 'd'));     // fits char[128]
    SetText(p.deviceModel, std::string(40, 'm'));  // char[32]
    SetText(p.cpu, std::string(32, 'c'));          // one more than fits char[32]
    SetText(p.osVersion, std::string(31, 'o'));    // just fits char[32]
    SetText(p.carrier, std::string(20, 'k'));      // char[16]
    ASSERT_EQ(util.UTConfigPublicParam(p), 0);

    const std::vector<kiv::PlatformCall> terminal = kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_param");
    ASSERT_EQ(terminal.size(), 1u);
    // The positions follow the order of MakePublicParam: 1 is deviceId, 2 brand, 3 deviceModel, 4
    // cpu, 9 osVersion and 10 carrier.
    const Texts& t = terminal[0].texts;
    ASSERT_EQ(t.size(), 13u);
    EXPECT_EQ(t[1], std::string(63, 'd'));
    EXPECT_EQ(t[3], "");
    EXPECT_EQ(t[4], "");
    EXPECT_EQ(t[9], std::string(31, 'o'));
    EXPECT_EQ(t[10], "");
    EXPECT_EQ(t[2], "brand-b") << "the neighbours are untouched";
    const std::vector<kiv::PlatformCall> track = kiv::TestRecordedCalls("Track_ConfigBrisaContextPublicParam");
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].texts[3], std::string(40, 'm')) << "tracking reads the record itself";

    tagQelUtilPublicSdkParam sdk = MakePublicSdkParam();
    SetText(sdk.uuid, std::string(200, 'u'));  // char[128]
    ASSERT_EQ(priv.ConfigPublicSdkParam(sdk), 0);
    const std::vector<kiv::PlatformCall> sdkTerminal =
        kiv::TestRecordedCalls("kiv_confctrl_set_terminal_public_sdk_param");
    ASSERT_EQ(sdkTerminal.size(), 1u);
    EXPECT_EQ(sdkTerminal[0].texts, (Texts{"", "account-a", "10.0.0.1", "10.0.0.2"}));
}

TEST_F(TrackingTest, UploadParamKeepsFieldOrderAndLowSixteenBits) {
    tagQelUtilUploadParam p;
    std::memset(&p, 0, sizeof p);
    SetText(p.account, "acc");
    SetText(p.token, "tok-secret");
    // Above the 16-bit range on purpose: 70000 - 65536 = 4464 is what tracking receives. In the
    // same way the tlsMode 65537 arrives as 1, while the proxyPort 8080 fits and stays as it is.
    p.serverVantorPort = 70000;
    SetText(p.serverVantorAddress, "server.example");
    SetText(p.caCertPath, "/ca/cert.pem");
    p.tlsMode = 65537;
    p.proxyPort = 8080;
    SetText(p.proxyAddress, "proxy.example");
    SetText(p.proxyAccount, "proxy-acc");
    SetText(p.proxyPassword, "pw-secret");
    // A copy of all bytes, padding included, so the memcmp after the call notices a change
    // anywhere in the record.
    tagQelUtilUploadParam before;
    std::memcpy(&before, &p, sizeof p);

    kiv::TestSetCallResult("Track_ConfigUploadParam", 9);
    // Unlike the two public parameter calls, this one returns tracking's own result.
    EXPECT_EQ(priv.ConfigUploadParam(p), 9);

    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls("Track_ConfigUploadParam");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts, (Texts{"acc", "tok-secret", "server.example", "/ca/cert.pem", "proxy.example",
                                     "proxy-acc", "pw-secret"}));
    EXPECT_EQ(calls[0].numbers, (std::vector<long long>{4464, 1, 8080}));
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0) << "the record is left unchanged";
    // The token and the password reached tracking in clear, as the texts above show, and must not
    // turn up in the log as well.
    const std::string log = qeltest::ReadFile("qel_util.log");
    EXPECT_EQ(log.find("tok-secret"), std::string::npos);
    EXPECT_EQ(log.find("pw-secret"), std::string::npos);
}

// The order is the reverse of UTConfigPublicParam, where conference control comes first. The
// results 3 and 4 are both dropped in favour of 0.
TEST_F(TrackingTest, PublicSdkParamGoesToTrackingThenConferenceControl) {
    kiv::TestSetCallResult("Track_ConfigPublicSdkParam", 3);
    kiv::TestSetCallResult("kiv_confctrl_set_terminal_public_sdk_param", 4);
    EXPECT_EQ(priv.ConfigPublicSdkParam(MakePublicSdkParam()), 0);

    const std::vector<kiv::PlatformCall> calls = kiv::TestRecordedCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "Track_ConfigPublicSdkParam");
    EXPECT_EQ(calls[0].texts, (Texts{"uuid-u", "account-a", "10.0.0.1", "10.0.0.2", "t5", "t6", "t7", "t8", "t9",
                                     "t10"}));
    EXPECT_EQ(calls[1].function, "kiv_confctrl_set_terminal_public_sdk_param");
    EXPECT_EQ(calls[1].texts, (Texts{"uuid-u", "account-a", "10.0.0.1", "10.0.0.2"}));
}

TEST_F(TrackingTest, UploadDataLogsCallsTrackingAndReturnsZero) {
    // A result other than 0 shows that UTUploadData doesn't pass on the tracking answer.
    kiv::TestSetCallResult("Track_UploadUserTrack", 3);
    EXPECT_EQ(util.UTUploadData(), 0);
    EXPECT_EQ(kiv::TestRecordedCalls("Track_UploadUserTrack").size(), 1u);
    // The function name and the message are looked for separately, so the text after the opening
    // bracket is left free.
    EXPECT_EQ(CountLogLines("{commonutil::CommonUtil::UTUploadData["), 1);
    EXPECT_EQ(CountLogLines("} [UT] end or leave conf, upload"), 1);
}

}  // namespace
}  // namespace commonutil
