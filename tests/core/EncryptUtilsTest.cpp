/*
 * These tests encrypt text into a Base64 form with EncryptUtils and turn it back, through calls
 * that return strings and calls that fill a caller's buffer. They cover the exact buffer sizes,
 * the refusals with their codes and log lines, and the use of one instance by many threads and
 * through CommonUtilPrivateManager. The key belongs to the process and comes with the first
 * getInst, so a text form from another process must not decrypt here. Tests that count the
 * creation line, or fork before the instance exists, need a process in which getInst has not run.
 */
#include "core/EncryptUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtilPrivateManager.h"
#include "commonlib/commonlib.h"
#include "support/TestSupport.h"

namespace commonutil {
namespace {

using qeltest::CountLogLines;
using qeltest::ReadFile;

class EncryptUtilsTest : public qeltest::TempDirTest {};

// Base64 of bytes that are no cipher text of this process.
std::string Base64Of(const std::string& bytes) {
    // The library allocates the text, so it is copied into a string and handed back to the
    // library's own free function. A null result becomes an empty string.
    char* text = nullptr;
    GNB_BASE64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &text);
    const std::string result = text != nullptr ? text : "";
    GNB_BASE64Free(&text);
    return result;
}

TEST_F(EncryptUtilsTest, RoundTripKeepsEveryByte) {
    // The list holds the empty text, one of exactly 16 bytes, which fills a cipher block, one with
    // a NUL inside (6 + 1 + 5 = 12 bytes) and one with bytes above 0x7f.
    const std::vector<std::string> texts = {
        "proxy-password",
        "",
        std::string(16, 'p'),
        std::string("before\0after", 12),
        "\xe5\xaf\x86\xe7\xa0\x81 \xc3\xa9",
        std::string(1000, 'z'),
    };
    EncryptUtils& utils = EncryptUtils::getInst();
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const std::string form = utils.EncryptThenBase64Encode(text);
        ASSERT_FALSE(form.empty());
        EXPECT_NE(form, text);
        // The encoded size includes the terminating NUL, hence the plus one.
        EXPECT_EQ(static_cast<int>(form.size()) + 1, utils.GetEncodedSize(static_cast<int>(text.size())));

        // The string form stops at the first NUL; the buffer form shows that
        // every byte was encrypted.
        EXPECT_EQ(utils.Base64DecodeThenDecrypt(form), std::string(text.c_str()));
        // The filler differs from NUL, so bytes that were never written cannot pass for clear
        // text.
        std::vector<char> out(text.size() + 32, '\x7f');
        ASSERT_EQ(utils.Base64DecodeThenDecrypt(form, out.data(), static_cast<int>(out.size())), 0);
        EXPECT_EQ(std::string(out.data(), text.size()), text);
    }
}

TEST_F(EncryptUtilsTest, EncodedSizeIsTheExactRoomOfTheTextForm) {
    EncryptUtils& utils = EncryptUtils::getInst();
    // Padding always adds at least one byte up to a whole 16-byte block, and Base64 makes 4
    // characters of every 3 bytes begun. So 15 becomes 16 bytes, 24 characters and 25 with the
    // NUL, while 16 becomes 32 bytes, 44 characters and 45. Likewise 32 leads to 48 bytes and 65.
    const struct {
        int length;
        int size;
    } cases[] = {{0, 25}, {5, 25}, {15, 25}, {16, 45}, {17, 45}, {31, 45}, {32, 65}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(utils.GetEncodedSize(c.length), c.size);

        const std::string text(static_cast<std::size_t>(c.length), 'k');
        std::vector<char> out(static_cast<std::size_t>(c.size), '\x7f');
        ASSERT_EQ(utils.EncryptThenBase64Encode(text, out.data(), c.size), 0);
        EXPECT_EQ(std::strlen(out.data()), static_cast<std::size_t>(c.size - 1));
        EXPECT_EQ(utils.Base64DecodeThenDecrypt(std::string(out.data())), text);

        const std::string tooSmall = "KIV_CRYPT_GetblockSize error. , ciphertextLen = " + std::to_string(c.size - 1);
        // Lengths 0, 5 and 15 share the size 25 and so produce the same log text. The check
        // therefore counts one more than before, not a fixed number.
        const int before = CountLogLines(tooSmall);
        EXPECT_EQ(utils.EncryptThenBase64Encode(text, out.data(), c.size - 1), 1);
        EXPECT_EQ(CountLogLines(tooSmall), before + 1);
    }
}

TEST_F(EncryptUtilsTest, MissingOrNonPositiveBufferIsRefused) {
    EncryptUtils& utils = EncryptUtils::getInst();
    const std::string form = utils.EncryptThenBase64Encode("secret");
    char buffer[64] = {};
    const struct {
        char* out;
        int size;
    } cases[] = {{nullptr, 64}, {buffer, 0}, {buffer, -1}, {buffer, -64}};
    // Each case adds one line for the encoding and one for the decoding call, so both counts
    // follow the number of cases so far.
    int refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(utils.EncryptThenBase64Encode("secret", c.out, c.size), 1);
        EXPECT_EQ(utils.Base64DecodeThenDecrypt(form, c.out, c.size), 1);
        ++refusals;
        EXPECT_EQ(CountLogLines("pszEncrypted == nullptr || puiLen == nullptr"), refusals);
        EXPECT_EQ(CountLogLines("pPlaintext == nullptr || pPlaintextLen == nullptr"), refusals);
    }
    EXPECT_EQ(buffer[0], '\0');
}

TEST_F(EncryptUtilsTest, TextFormThatIsNoCipherTextOfThisProcessFails) {
    EncryptUtils& utils = EncryptUtils::getInst();
    {
        SCOPED_TRACE("no bytes");
        for (const std::string& form : {std::string(), std::string("not base64!"), std::string("abc")}) {
            char out[64] = {};
            EXPECT_EQ(utils.Base64DecodeThenDecrypt(form, out, sizeof out), 1);
            EXPECT_EQ(utils.Base64DecodeThenDecrypt(form), "");
        }
        // Three texts, each tried through the buffer form and the string form, make six lines.
        EXPECT_EQ(CountLogLines("GNB_BASE64Decode error. len = "), 6);
    }
    {
        SCOPED_TRACE("the cipher's code is passed through");
        // Five bytes decode as valid Base64 but are no multiple of the 16-byte block, so the
        // failure comes from the cipher and not from the decoder.
        const std::string notWholeBlocks = Base64Of("12345");
        char out[64] = {};
        const int code = utils.Base64DecodeThenDecrypt(notWholeBlocks, out, sizeof out);
        EXPECT_NE(code, 0);
        // Counted before the string form below makes the cipher fail on the same input once more.
        EXPECT_EQ(CountLogLines("KIV_CPYPT_Decrypt error. ret = " + std::to_string(code)), 1);
        EXPECT_EQ(utils.Base64DecodeThenDecrypt(notWholeBlocks), "");
    }
    {
        SCOPED_TRACE("output too small for the clear text");
        const std::string form = utils.EncryptThenBase64Encode(std::string(40, 'c'));
        char out[8] = {};
        EXPECT_NE(utils.Base64DecodeThenDecrypt(form, out, sizeof out), 0);
    }
}

TEST_F(EncryptUtilsTest, TextFormOfAnotherProcessDoesNotDecrypt) {
    // The child draws its own key and IV: this process has not made its
    // instance yet, so nothing is inherited.
    const std::string clear = "proxy-password";
    // This must stay ahead of the first getInst in the parent. A child forked later would inherit
    // the finished instance with its key, and its text form would decrypt here.
    ASSERT_EQ(qeltest::InChildProcess([&] {
                  const std::string form = EncryptUtils::getInst().EncryptThenBase64Encode(clear);
                  return !form.empty() && qeltest::WriteFile("child.form", form) ? 0 : 1;
              }),
              0);
    const std::string childForm = ReadFile("child.form");
    ASSERT_FALSE(childForm.empty());

    EncryptUtils& utils = EncryptUtils::getInst();
    // Only the clear text is ruled out, not some other result, since decrypting with a foreign key
    // may yield garbage instead of an error.
    EXPECT_NE(utils.Base64DecodeThenDecrypt(childForm), clear);
    EXPECT_NE(utils.EncryptThenBase64Encode(clear), childForm);
}

TEST_F(EncryptUtilsTest, LogHoldsNoClearTextNoTextFormAndOnlyKnownLines) {
    EncryptUtils& utils = EncryptUtils::getInst();
    const std::string clear = "Pa55word-in-clear";
    const std::string form = utils.EncryptThenBase64Encode(clear);
    ASSERT_EQ(utils.Base64DecodeThenDecrypt(form), clear);
    // Eight bytes are too few for either direction, so the next two calls fail and log. The calls
    // after them add a missing buffer and a damaged text form.
    char small[8] = {};
    utils.EncryptThenBase64Encode(clear, small, sizeof small);
    utils.Base64DecodeThenDecrypt(form, small, sizeof small);
    utils.Base64DecodeThenDecrypt(form, nullptr, 0);
    utils.Base64DecodeThenDecrypt(form.substr(1));

    const std::string log = ReadFile("qel_util.log");
    EXPECT_EQ(log.find(clear), std::string::npos);
    EXPECT_EQ(log.find(form), std::string::npos);
    // A piece of the text form must not show up either, in case a line held only its beginning.
    EXPECT_EQ(log.find(form.substr(0, 12)), std::string::npos);

    // Every line of the component is one of its fixed texts with at most a
    // number after it, so neither key nor IV can be among them.
    const std::vector<std::string> fixed = {
        "ret1 = 0, ret2 = 0",
        "KIV_CRYPT_GetblockSize error. , ciphertextLen = ",
        "KIV_CPYPT_Decrypt error. ret = ",
        "pPlaintext == nullptr || pPlaintextLen == nullptr",
        "GNB_BASE64Decode error. len = ",
    };
    int lines = 0;
    for (const std::string& line : qeltest::MainLogLines()) {
        if (line.find("commonutil::EncryptUtils::") == std::string::npos) {
            continue;
        }
        ++lines;
        // Skips the prefix that every line carries, up to and including "]} ", and leaves only the
        // message.
        const std::string text = line.substr(line.find("]} ") + 3);
        bool known = false;
        for (const std::string& f : fixed) {
            if (text.compare(0, f.size(), f) == 0 &&
                text.find_first_not_of("-0123456789", f.size()) == std::string::npos) {
                known = true;
            }
        }
        EXPECT_TRUE(known) << text;
    }
    // One line comes from making the instance and one from each of the four failing calls; the
    // successful round trip logs nothing.
    EXPECT_EQ(lines, 5);
}

TEST_F(EncryptUtilsTest, FirstCallsFromManyThreadsShareOneInstance) {
    constexpr int kThreads = 8;
    // Holds all threads back until every one has been launched, so that their first getInst calls
    // fall together.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<std::pair<EncryptUtils*, std::string>>> results;
    for (int i = 0; i < kThreads; ++i) {
        // The async policy forces real threads; a deferred task would run only in get(), one after
        // the other on this thread. Each task holds its own copy of the shared future.
        results.push_back(std::async(std::launch::async, [start, i] {
            start.wait();
            EncryptUtils& utils = EncryptUtils::getInst();
            const std::string clear = "thread " + std::to_string(i);
            return std::make_pair(&utils, utils.Base64DecodeThenDecrypt(utils.EncryptThenBase64Encode(clear)));
        }));
    }
    go.set_value();
    for (int i = 0; i < kThreads; ++i) {
        const auto result = results[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(result.first, &EncryptUtils::getInst());
        EXPECT_EQ(result.second, "thread " + std::to_string(i));
    }
    // The line is logged when the instance is made, so a single one means a single creation.
    EXPECT_EQ(CountLogLines("ret1 = "), 1);
}

TEST_F(EncryptUtilsTest, PrivateManagerForwardsToTheSameKey) {
    CommonUtilPrivateManager& manager = CommonUtilPrivateManager::getInst();
    std::string clear = "forwarded";
    const std::string form = manager.EncryptThenBase64Encode(clear);
    // Encoding must leave the caller's string as it was.
    EXPECT_EQ(clear, "forwarded");
    EXPECT_EQ(EncryptUtils::getInst().Base64DecodeThenDecrypt(form), clear);
    EXPECT_EQ(manager.Base64DecodeThenDecrypt(EncryptUtils::getInst().EncryptThenBase64Encode(clear)), clear);

    char out[32] = {};
    EXPECT_EQ(manager.Base64DecodeThenDecrypt(form, out, sizeof out), 0);
    EXPECT_STREQ(out, "forwarded");
    // The manager has to pass the cipher's own error code on and not reduce it to a general
    // failure.
    EXPECT_EQ(manager.Base64DecodeThenDecrypt(Base64Of("12345"), out, sizeof out),
              EncryptUtils::getInst().Base64DecodeThenDecrypt(Base64Of("12345"), out, sizeof out));
    EXPECT_EQ(manager.Base64DecodeThenDecrypt(form, nullptr, 0), 1);

    // Both sides are the same object, so this assigns it to itself and checks that the operator
    // returns a reference to it.
    EXPECT_EQ(&(manager = CommonUtilPrivateManager::getInst()), &manager);
}

}  // namespace
}  // namespace commonutil
