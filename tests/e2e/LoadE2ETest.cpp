// The shared library as a host that loads it at run time sees it: it loads
// on its own with every symbol bound, shows the class face under its
// documented names, and nothing of its insides (the executor, the database
// layer, the platform stand-ins, the standard library's template instances).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

namespace {

class Library {
public:
    Library() : handle_(dlopen(QEL_UTILS_SO, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void* handle() const { return handle_; }
    void* Find(const char* name) const { return dlsym(handle_, name); }

private:
    void* handle_;
};

TEST(LoadE2ETest, LoadsWithEveryReferenceBound) {
    Library library;
    ASSERT_NE(library.handle(), nullptr) << dlerror();
}

TEST(LoadE2ETest, ClassFaceIsVisibleAndInternalsAreNot) {
    Library library;
    ASSERT_NE(library.handle(), nullptr) << dlerror();

    const char* const visible[] = {
        "_ZN10commonutil10CommonUtil7getInstEv",
        "_ZN10commonutil10CommonUtil14InitCommonUtilERKNS_19tagQelUtilInitParamEPNS_14GlobalCallbackE",
        "_ZN10commonutil10CommonUtil13GetDeviceGuidEPcRi",
        "_ZN10commonutil24CommonUtilPrivateManager7getInstEv",
        "_ZTIN10commonutil14GlobalCallbackE",  // typeinfo, for a host's own implementations
        "_ZTVN10commonutil15QelPingCallBackE",
    };
    for (const char* name : visible) {
        EXPECT_NE(library.Find(name), nullptr) << name;
    }

    const char* const hidden[] = {
        "_ZN10commonutil15ThreadExecQueue7getInstEv",
        "_ZN10commonutil22SqliteInterfaceManager7getInstEv",
        "_ZN10commonutil17CommonUtilManager7getInstEv",
        "kiv_rks_service_start",
        "QMOS_Random",
        "strcpy_s",
        "Track_StartEvent",
        "kiv_ping_init",
        "_ZTINSt6thread11_State_implINS_8_InvokerISt5tupleIJMN10commonutil15ThreadExecQueueEFvvEPS4_EEEEEE",
    };
    for (const char* name : hidden) {
        EXPECT_EQ(library.Find(name), nullptr) << name;
    }
}

TEST(LoadE2ETest, InstancesAreReachableThroughTheLoadedSymbols) {
    Library library;
    ASSERT_NE(library.handle(), nullptr) << dlerror();
    using GetInst = void* (*)();
    const auto commonUtil = reinterpret_cast<GetInst>(library.Find("_ZN10commonutil10CommonUtil7getInstEv"));
    ASSERT_NE(commonUtil, nullptr);
    // One process-wide object: every call hands out the same one.
    EXPECT_NE(commonUtil(), nullptr);
    EXPECT_EQ(commonUtil(), commonUtil());
}

}  // namespace
