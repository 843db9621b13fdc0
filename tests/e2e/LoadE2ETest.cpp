// The shared library as a host that loads it at run time sees it: it loads
// on its own with every symbol bound, shows the class face under its
// documented names, and nothing of its insides (the executor, the database
// layer, the platform stand-ins, the standard library's template instances).
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// Name and type letter of every symbol the library defines in its dynamic
// symbol table, as `nm -D` shows it, demangled.
std::map<std::string, char> DynamicSymbols() {
    std::map<std::string, char> symbols;
    const std::string command = std::string("nm -D -C --defined-only '") + QEL_UTILS_SO + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return symbols;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "<address> <type> <name>"
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        const std::string::size_type typeAt = text.find(' ');
        if (typeAt == std::string::npos || typeAt + 3 > text.size()) {
            continue;
        }
        symbols[text.substr(typeAt + 3)] = text[typeAt + 1];
    }
    pclose(pipe);
    return symbols;
}

// The identifiers of a demangled name ("commonutil::A::f(B const&)" gives
// commonutil, A, f, B, const).
std::vector<std::string> Identifiers(const std::string& name) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : name + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

TEST(LoadE2ETest, DynamicSymbolTableHoldsTheCExportsAndTheClassFaceOnly) {
    const std::map<std::string, char> symbols = DynamicSymbols();
    ASSERT_FALSE(symbols.empty()) << "nm found no symbols in " << QEL_UTILS_SO;

    std::set<std::string> cExports;
    for (const char* prefix : {"", "CommonUtil"}) {
        for (const char* name : {"ServiceStartup", "ServiceShutDown", "RecvMsgImport", "SendMsgExport",
                                 "FreeExportMsg", "ProcessRecvMsg"}) {
            const std::string exported = std::string(prefix) + name;
            cExports.insert(exported);
            const auto found = symbols.find(exported);
            ASSERT_NE(found, symbols.end()) << exported;
            EXPECT_EQ(found->second, 'T') << exported;
        }
    }
    // Nothing else: no C symbol of the platform layer or SQLite, no other
    // namespace.
    for (const auto& [name, type] : symbols) {
        EXPECT_TRUE(cExports.count(name) == 1 || name.find("commonutil::") != std::string::npos) << name;
    }
    for (const char* name : {"commonutil::CommonUtil::getInst()", "commonutil::CommonUtilPrivateManager::getInst()",
                             "typeinfo for commonutil::GlobalCallback",
                             "typeinfo for commonutil::GetProxyCompletedCallback"}) {
        EXPECT_EQ(symbols.count(name), 1u) << name;
    }

    // No class of the insides shows, neither as a symbol of its own nor in
    // the signature of an exported one.
    const char* const internalNames[] = {"UtilLogger", "SQLiteDB", "SQLiteStmt", "SqliteInterfaceManager",
                                         "DataStorageMgr", "CommonUtilManager", "kivService", "CommonUtilService",
                                         "CommonUtilNotify", "MessageRing", "MessageChannel", "ThreadExecQueue",
                                         "jotter"};
    const char* const internalPrefixes[] = {"Jotter", "KDT", "DataModel", "SQLiteException"};
    for (const auto& [name, type] : symbols) {
        for (const std::string& word : Identifiers(name)) {
            for (const char* internal : internalNames) {
                EXPECT_NE(word, internal) << name;
            }
            for (const char* internal : internalPrefixes) {
                EXPECT_NE(word.rfind(internal, 0), 0u) << name;
            }
        }
    }
}

}  // namespace
