// Registry stand-in over JSON store files and XDG autostart entries.
//
// Store file (one per hive), as written:
//   {
//      "format" : 1,
//      "keys" : {
//         "<key path>" : {
//            "<value name>" : { "data" : "<lower-case hex of the bytes>", "type" : <type> }
//         }
//      }
//   }
// Written by JsonCpp's stream writer with three-space indentation (an
// object value opens on the line after its name), members sorted, names as
// raw bytes (UTF-8), a line feed at the end. Readers accept any JSON layout
// of this structure. A key path is relative to the hive ("" is the hive
// itself).
#include "registry/registry.h"

#include "commonlib/commonlib.h"
#include "os_adapter/os_adapter.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace win32 {
namespace {

constexpr char kDefaultMachineIdPath[] = "/etc/machine-id";
constexpr char kEntrySuffix[] = ".desktop";
constexpr char kEntryGroup[] = "[Desktop Entry]";
constexpr char kPathField[] = "X-QelUtils-Path";
constexpr char kUnterminatedField[] = "X-QelUtils-Unterminated";
constexpr int kStoreFormat = 1;

struct KeyRef {
    HKEY hive = 0;
    std::string path;
};

// Never destroyed: a detached thread may still call in during exit.
// `mutex` guards the handles and the machine id path, and is held only
// while they are read or changed, never across file work. `files`
// serialises this process's changes of stores and entries; a store change
// takes it only once it holds the store's lock file, so that no thread waits
// behind another that waits for another process. Reads take neither: every
// file is replaced whole (QMOS_ReplaceFile), so a reader sees one version.
struct State {
    std::mutex mutex;
    std::map<HKEY, KeyRef> handles;
    HKEY nextHandle = 0x100;
    std::string machineIdPath = kDefaultMachineIdPath;
    std::mutex files;
};

State& TheState() {
    static State* state = new State;
    return *state;
}

// ---- names ---------------------------------------------------------------

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsHive(HKEY key) { return key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE; }

// A named value of the Run key lives in an autostart entry; its default
// value stays in the store.
bool IsEntry(const KeyRef& key, const std::string& valueName) {
    return !valueName.empty() && key.hive == HKEY_CURRENT_USER && SameName(key.path, kRunKeyPath);
}

// Keys that exist on every system, so that opening them never fails and
// creating them stores nothing.
bool IsBuiltInKey(const KeyRef& key) {
    if (key.hive == HKEY_CURRENT_USER) {
        return SameName(key.path, kRunKeyPath) || SameName(key.path, kInternetSettingsKeyPath);
    }
    return SameName(key.path, kCryptographyKeyPath);
}

// Well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF), as a
// Desktop Entry file must be.
bool IsUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + n >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3Fu);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

bool HasControlChar(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Finds the member of `object` whose name matches `name`, preferring the
// exact spelling.
bool FindMember(const Json::Value& object, const std::string& name, std::string* stored) {
    if (object.isMember(name)) {
        *stored = name;
        return true;
    }
    for (const std::string& member : object.getMemberNames()) {
        if (SameName(member, name)) {
            *stored = member;
            return true;
        }
    }
    return false;
}

// ---- locations -----------------------------------------------------------

// Relative values of XDG_CONFIG_HOME are invalid and ignored. Without HOME
// there is no place for the user's files: nothing is found there and every
// write fails, rather than one landing in a guessed directory.
std::string ConfigHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return config;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] != '\0' ? std::string(home) + "/.config" : "";
}

std::string StoreDir() {
    const char* dir = std::getenv("QEL_UTILS_REGISTRY_DIR");
    if (dir != nullptr && dir[0] != '\0') {
        return dir;
    }
    const std::string config = ConfigHome();
    return config.empty() ? "" : config + "/qel_utils/registry";
}

std::string AutostartDir() {
    const std::string config = ConfigHome();
    return config.empty() ? "" : config + "/autostart";
}

const char* StoreFileName(HKEY hive) { return hive == HKEY_CURRENT_USER ? "HKCU.json" : "HKLM.json"; }

// ---- files ---------------------------------------------------------------

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirs(const std::string& dir) {
    if (dir.empty()) {
        return false;
    }
    for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        (void)::mkdir(dir.substr(0, pos).c_str(), 0700);
    }
    (void)::mkdir(dir.c_str(), 0700);
    return IsDir(dir);
}

// Reads `file` whole and closes it: 0 with the content, else the errno of
// the failed read. A null `file` gives the errno of the open that made it:
// ENOENT when the file does not exist, another errno when it exists but
// cannot be opened.
int ReadWholeFile(QMOS_FILE* file, std::string* content) {
    if (file == nullptr) {
        return errno;
    }
    content->clear();
    char buffer[8192];
    std::size_t n = 0;
    while ((n = QMOS_Fread(buffer, 1, sizeof buffer, file)) > 0) {
        content->append(buffer, n);
    }
    int error = 0;
    if (std::ferror(file) != 0) {
        // ENOENT tells the callers that there is no file; a failed read is
        // not that.
        error = errno != 0 && errno != ENOENT ? errno : EIO;
    }
    QMOS_Fclose(file);
    return error;
}

// A store file or an autostart entry, read only when it is a regular file:
// no link is followed and no FIFO is waited on (ELOOP, EISDIR or EINVAL for
// what is not a regular file).
int ReadOwnFile(const std::string& path, std::string* content) {
    return ReadWholeFile(QMOS_FopenRegular(path.c_str(), "rb"), content);
}

// Replaces dir/name with `content` through QMOS_ReplaceFile: a reader sees
// the old file or the new one, never a part, and two writers (threads or
// processes) never take each other's temporary file. A replaced file keeps
// its mode; a new one gets `mode`.
bool ReplaceFile(const std::string& dir, const std::string& name, const std::string& content, unsigned int mode) {
    return QMOS_ReplaceFile((dir + "/" + name).c_str(), content.data(), content.size(), mode) == QMOS_REPLACE_DONE;
}

// ---- the JSON store ------------------------------------------------------

// The store keeps a value's bytes as lower-case hex; the crypto library's
// conversions write upper case and read either. They count in int, so a
// long value goes through them a piece at a time.
constexpr std::size_t kHexPiece = 1 << 16;

std::string LowerHex(const std::string& bytes) {
    // One byte more than the text: each piece is written with its NUL.
    std::string hex(2 * bytes.size() + 1, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += kHexPiece) {
        const std::size_t n = std::min(kHexPiece, bytes.size() - at);
        (void)kiv_cvt_hex(in + at, static_cast<int>(n), &hex[2 * at], static_cast<int>(2 * n + 1));
    }
    hex.pop_back();
    std::transform(hex.begin(), hex.end(), hex.begin(), Fold);
    return hex;
}

bool BytesOfHex(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    std::string out(hex.size() / 2, '\0');
    auto* data = reinterpret_cast<unsigned char*>(&out[0]);
    for (std::size_t at = 0; at < hex.size(); at += 2 * kHexPiece) {
        const std::size_t n = std::min(2 * kHexPiece, hex.size() - at);
        if (kiv_cvt_bin(hex.data() + at, static_cast<int>(n), data + at / 2, static_cast<int>(n / 2)) < 0) {
            return false;
        }
    }
    *bytes = std::move(out);
    return true;
}

bool IsValidStore(const Json::Value& root) {
    if (!root.isObject() || !root.isMember("format") || !root["format"].isInt() ||
        root["format"].asInt() != kStoreFormat || !root.isMember("keys") || !root["keys"].isObject()) {
        return false;
    }
    std::string bytes;
    for (const Json::Value& key : root["keys"]) {
        if (!key.isObject()) {
            return false;
        }
        for (const Json::Value& value : key) {
            if (!value.isObject() || !value.isMember("type") || !value["type"].isUInt() || !value.isMember("data") ||
                !value["data"].isString() || !BytesOfHex(value["data"].asString(), &bytes)) {
                return false;
            }
        }
    }
    return true;
}

// One hive's store as read from disk. A file that exists but is not a
// store reads as empty and is marked damaged, so that it is never written
// over.
struct Store {
    std::string dir;
    std::string fileName;
    Json::Value root;
    bool damaged = false;
};

Store LoadStore(HKEY hive) {
    Store store;
    store.dir = StoreDir();
    store.fileName = StoreFileName(hive);
    store.root = Json::Value(Json::objectValue);
    store.root["format"] = kStoreFormat;
    store.root["keys"] = Json::Value(Json::objectValue);
    if (store.dir.empty()) {
        return store;
    }
    std::string content;
    const int error = ReadOwnFile(store.dir + "/" + store.fileName, &content);
    if (error == ENOENT || error == ENOTDIR || (error == 0 && content.empty())) {
        return store;
    }
    Json::Value root;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = error == 0 && reader->parse(content.data(), content.data() + content.size(), &root, &errors);
    } catch (const Json::Exception&) {
        // Nested deeper than the reader's limit: not a store either.
        parsed = false;
    }
    if (parsed && IsValidStore(root)) {
        store.root = root;
    } else {
        store.damaged = true;
    }
    return store;
}

// Holds the store's lock file ("<store>.lock" beside it) across processes
// for one read-change-write of the store, so that two processes changing
// values at once do not each write back a store without the other's change.
// Threads of this process are serialised by the state's `files` mutex,
// taken once the lock file is held. Another process that keeps the lock
// (stopped, or hung) is waited for at most the OS adapter's bound for
// other processes; the change then fails with ERROR_LOCK_VIOLATION.
class StoreWriteLock {
public:
    explicit StoreWriteLock(HKEY hive) {
        const std::string dir = StoreDir();
        if (dir.empty() || !MakeDirs(dir)) {
            return;
        }
        fd_ = QMOS_LockFile((dir + "/" + StoreFileName(hive) + ".lock").c_str());
        if (fd_ < 0) {
            error_ = errno == ETIMEDOUT ? ERROR_LOCK_VIOLATION : ERROR_REGISTRY_IO_FAILED;
            return;
        }
        files_ = std::unique_lock<std::mutex>(TheState().files);
        error_ = ERROR_SUCCESS;
    }
    ~StoreWriteLock() {
        if (files_.owns_lock()) {
            files_.unlock();
        }
        QMOS_UnlockFile(fd_);
    }
    StoreWriteLock(const StoreWriteLock&) = delete;
    StoreWriteLock& operator=(const StoreWriteLock&) = delete;

    // ERROR_SUCCESS once held; otherwise what the change answers.
    long error() const { return error_; }

private:
    int fd_ = -1;
    long error_ = ERROR_REGISTRY_IO_FAILED;
    std::unique_lock<std::mutex> files_;
};

long SaveStore(const Store& store) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "   ";
    builder["emitUTF8"] = true;
    const std::string text = Json::writeString(builder, store.root) + "\n";
    if (!MakeDirs(store.dir) || !ReplaceFile(store.dir, store.fileName, text, 0600)) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

// The stored spellings of the key `path` and of its value `name`: *keyName
// is set whenever the key is stored, *valueName only when the value is too.
bool FindValue(const Json::Value& keys, const std::string& path, const std::string& name, std::string* keyName,
               std::string* valueName) {
    return FindMember(keys, path, keyName) && FindMember(keys[*keyName], name, valueName);
}

// The stored value, if any: type and exact bytes.
bool FindStoredValue(const Store& store, const KeyRef& key, const std::string& name, std::uint32_t* type,
                     std::string* data) {
    std::string keyName;
    std::string valueName;
    const Json::Value& keys = store.root["keys"];
    if (!FindValue(keys, key.path, name, &keyName, &valueName)) {
        return false;
    }
    const Json::Value& value = keys[keyName][valueName];
    *type = value["type"].asUInt();
    return BytesOfHex(value["data"].asString(), data);
}

// ---- values made from the system ---------------------------------------

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool MachineGuid(std::string* text) {
    std::string path;
    {
        const std::lock_guard<std::mutex> lock(TheState().mutex);
        path = TheState().machineIdPath;
    }
    // A regular file only: a FIFO there must not hang the caller, and
    // anything else (a link among them) reads as no identifier.
    std::string content;
    if (ReadOwnFile(path, &content) != 0) {
        return false;
    }
    const std::string id = Trim(content);
    std::string bytes;
    if (id.size() != 32 || !BytesOfHex(id, &bytes)) {
        return false;
    }
    text->clear();
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            *text += '-';
        }
        *text += Fold(id[i]);
    }
    return true;
}

// host:port of a proxy URL. The credentials end at the last "@", so a
// password holding "/" or "@" never leaks into the value.
bool ProxyServerFromEnv(std::string* text) {
    const char* env = std::getenv("http_proxy");
    std::string rest = Trim(env != nullptr ? env : "");
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
    }
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    *text = rest.substr(0, rest.find_first_of("/?#"));
    return !text->empty();
}

// no_proxy separates its entries with ",", the registry value with ";".
bool ProxyOverrideFromEnv(std::string* text) {
    const char* env = std::getenv("no_proxy");
    std::stringstream entries(env != nullptr ? env : "");
    std::string entry;
    text->clear();
    while (std::getline(entries, entry, ',')) {
        entry = Trim(entry);
        if (!entry.empty()) {
            *text += (text->empty() ? "" : ";") + entry;
        }
    }
    return !text->empty();
}

bool SystemValue(const KeyRef& key, const std::string& name, std::string* text) {
    if (key.hive == HKEY_LOCAL_MACHINE && SameName(key.path, kCryptographyKeyPath) && SameName(name, "MachineGuid")) {
        return MachineGuid(text);
    }
    if (key.hive == HKEY_CURRENT_USER && SameName(key.path, kInternetSettingsKeyPath)) {
        if (SameName(name, "ProxyServer")) {
            return ProxyServerFromEnv(text);
        }
        if (SameName(name, "ProxyOverride")) {
            return ProxyOverrideFromEnv(text);
        }
    }
    return false;
}

// ---- autostart entries ---------------------------------------------------

// A "/" would leave the autostart directory; control characters would
// break the entry's lines. "." and ".." are harmless: the suffix follows.
bool IsValidEntryName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && !HasControlChar(name);
}

// Desktop Entry string escaping. Control characters never get here, so
// only the backslash and a leading space (which readers drop) need it.
std::string EscapeString(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            out += "\\\\";
        } else if (text[i] == ' ' && i == 0) {
            out += "\\s";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Undoes EscapeString; any other backslash stands for itself.
std::string UnescapeString(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '\\' && (next == 's' || next == '\\')) {
            out += next == 's' ? ' ' : '\\';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The path as one quoted Exec argument: inside the quotes '"', '`', '$' and
// '\' take a backslash, '%' is doubled (field codes), and the string
// escaping then doubles every backslash.
std::string ExecValue(const std::string& path) {
    std::string argument = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            argument += '\\';
        }
        argument += c;
        if (c == '%') {
            argument += '%';
        }
    }
    argument += '"';
    return EscapeString(argument);
}

std::string EntryText(const std::string& name, const std::string& path, bool terminated) {
    std::string text = std::string(kEntryGroup) + "\n";
    text += "Type=Application\n";
    text += "Name=" + EscapeString(name) + "\n";
    text += "Exec=" + ExecValue(path) + "\n";
    text += std::string(kPathField) + "=" + EscapeString(path) + "\n";
    if (!terminated) {
        text += std::string(kUnterminatedField) + "=true\n";
    }
    return text;
}

// The value data of an entry this registry wrote; false for a file that is
// no such entry (another program's, or unreadable).
bool ReadEntry(const std::string& file, std::string* data) {
    std::string content;
    if (ReadOwnFile(file, &content) != 0) {
        return false;
    }
    std::stringstream lines(content);
    std::string line;
    bool inGroup = false;
    bool hasPath = false;
    bool terminated = true;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '[') {
            inGroup = line == kEntryGroup;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inGroup || line.empty() || line[0] == '#' || eq == std::string::npos) {
            continue;
        }
        const std::string field = Trim(line.substr(0, eq));
        const std::size_t start = line.find_first_not_of(" \t", eq + 1);
        const std::string value = start == std::string::npos ? "" : line.substr(start);
        if (field == kPathField) {
            *data = UnescapeString(value);
            hasPath = true;
        } else if (field == kUnterminatedField) {
            terminated = value != "true";
        }
    }
    if (hasPath && terminated) {
        *data += '\0';
    }
    return hasPath;
}

// The file name of the entry this registry wrote for `name`, preferring the
// exact spelling, and its data; false for a name no entry can have.
bool FindEntry(const std::string& dir, const std::string& name, std::string* fileName, std::string* data) {
    if (!IsValidEntryName(name)) {
        return false;
    }
    std::vector<std::string> candidates;
    if (DIR* d = ::opendir(dir.c_str())) {
        const std::size_t suffix = sizeof kEntrySuffix - 1;
        while (const dirent* e = ::readdir(d)) {
            const std::string file = e->d_name;
            if (file.size() > suffix && file.compare(file.size() - suffix, suffix, kEntrySuffix) == 0 &&
                SameName(file.substr(0, file.size() - suffix), name)) {
                candidates.push_back(file);
            }
        }
        ::closedir(d);
    }
    std::sort(candidates.begin(), candidates.end());
    const auto exact = std::find(candidates.begin(), candidates.end(), name + kEntrySuffix);
    if (exact != candidates.end()) {
        std::rotate(candidates.begin(), exact, exact + 1);
    }
    for (const std::string& file : candidates) {
        if (ReadEntry(dir + "/" + file, data)) {
            *fileName = file;
            return true;
        }
    }
    return false;
}

long SetEntry(const std::string& name, std::uint32_t type, const std::string& data) {
    const bool terminated = !data.empty() && data.back() == '\0';
    const std::string path = terminated ? data.substr(0, data.size() - 1) : data;
    // A Desktop Entry file is UTF-8: no session would start an entry whose
    // path is not.
    if (type != REG_SZ || !IsValidEntryName(name) || HasControlChar(path) || !IsUtf8(name) || !IsUtf8(path)) {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string dir = AutostartDir();
    if (dir.empty()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    std::string fileName;
    std::string old;
    if (!FindEntry(dir, name, &fileName, &old)) {
        fileName = name + kEntrySuffix;
        struct stat st {};
        if (::lstat((dir + "/" + fileName).c_str(), &st) == 0) {
            return ERROR_ACCESS_DENIED;  // another program's entry
        }
    }
    // The name inside keeps the spelling of the file, like a stored value.
    const std::string stem = fileName.substr(0, fileName.size() - (sizeof kEntrySuffix - 1));
    if (!MakeDirs(dir) || !ReplaceFile(dir, fileName, EntryText(stem, path, terminated), 0644)) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

long DeleteEntry(const std::string& name) {
    const std::string dir = AutostartDir();
    std::string fileName;
    std::string data;
    if (!FindEntry(dir, name, &fileName, &data)) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (::unlink((dir + "/" + fileName).c_str()) != 0) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    (void)QMOS_SyncDir(dir.c_str());
    return ERROR_SUCCESS;
}

// ---- handles -------------------------------------------------------------

// Takes the state lock for the lookup.
long Resolve(HKEY key, const char* subKey, KeyRef* out) {
    if (IsHive(key)) {
        *out = KeyRef{key, ""};
    } else {
        const std::lock_guard<std::mutex> lock(TheState().mutex);
        const auto it = TheState().handles.find(key);
        if (it == TheState().handles.end()) {
            return ERROR_INVALID_HANDLE;
        }
        *out = it->second;
    }
    if (subKey != nullptr && subKey[0] != '\0') {
        out->path += (out->path.empty() ? "" : "\\") + std::string(subKey);
    }
    return ERROR_SUCCESS;
}

// RegOpenKeyExA, and with `create` RegCreateKeyA: a key exists when it is
// a hive, built in, or stored.
long OpenKey(HKEY key, const char* subKey, bool create, HKEY* result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    const long rc = Resolve(key, subKey, &ref);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    if (!ref.path.empty() && !IsBuiltInKey(ref)) {
        std::optional<StoreWriteLock> writeLock;
        if (create) {
            writeLock.emplace(ref.hive);
            if (writeLock->error() != ERROR_SUCCESS) {
                return writeLock->error();
            }
        }
        Store store = LoadStore(ref.hive);
        Json::Value& keys = store.root["keys"];
        std::string stored;
        if (!FindMember(keys, ref.path, &stored)) {
            if (!create) {
                return ERROR_FILE_NOT_FOUND;
            }
            if (store.damaged) {
                return ERROR_REGISTRY_CORRUPT;
            }
            keys[ref.path] = Json::Value(Json::objectValue);
            const long saved = SaveStore(store);
            if (saved != ERROR_SUCCESS) {
                return saved;
            }
        }
    }
    State& state = TheState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    *result = state.nextHandle++;
    state.handles[*result] = ref;
    return ERROR_SUCCESS;
}

}  // namespace

long RegCreateKeyA(HKEY key, const char* subKey, HKEY* result) { return OpenKey(key, subKey, true, result); }

long RegOpenKeyExA(HKEY key, const char* subKey, std::uint32_t, std::uint32_t, HKEY* result) {
    return OpenKey(key, subKey, false, result);
}

long RegSetValueExA(HKEY key, const char* name, std::uint32_t, std::uint32_t type, const unsigned char* data,
                    std::uint32_t size) {
    if (data == nullptr && size != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    const long rc = Resolve(key, nullptr, &ref);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    const std::string valueName = name != nullptr ? name : "";
    const std::string bytes = size != 0 ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
    if (IsEntry(ref, valueName)) {
        const std::lock_guard<std::mutex> files(TheState().files);
        return SetEntry(valueName, type, bytes);
    }
    const StoreWriteLock writeLock(ref.hive);
    if (writeLock.error() != ERROR_SUCCESS) {
        return writeLock.error();
    }
    Store store = LoadStore(ref.hive);
    if (store.damaged) {
        return ERROR_REGISTRY_CORRUPT;
    }
    // A replaced value, and a new value of a stored key, keep the spelling
    // already stored.
    Json::Value& keys = store.root["keys"];
    std::string keyName = ref.path;
    std::string storedName = valueName;
    (void)FindValue(keys, ref.path, valueName, &keyName, &storedName);
    Json::Value value(Json::objectValue);
    value["type"] = type;
    value["data"] = LowerHex(bytes);
    keys[keyName][storedName] = value;
    return SaveStore(store);
}

long RegQueryValueExA(HKEY key, const char* name, std::uint32_t*, std::uint32_t* type, unsigned char* data,
                      std::uint32_t* size) {
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KeyRef ref;
    const long rc = Resolve(key, nullptr, &ref);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    const std::string valueName = name != nullptr ? name : "";
    std::uint32_t foundType = REG_SZ;
    std::string bytes;
    bool found = false;
    if (IsEntry(ref, valueName)) {
        std::string fileName;
        found = FindEntry(AutostartDir(), valueName, &fileName, &bytes);
    } else {
        found = FindStoredValue(LoadStore(ref.hive), ref, valueName, &foundType, &bytes);
        if (!found && SystemValue(ref, valueName, &bytes)) {
            bytes += '\0';
            foundType = REG_SZ;
            found = true;
        }
    }
    if (!found) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = foundType;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const std::size_t room = *size;
    *size = static_cast<std::uint32_t>(bytes.size());
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (bytes.size() > room) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    return ERROR_SUCCESS;
}

long RegDeleteValueA(HKEY key, const char* name) {
    KeyRef ref;
    const long rc = Resolve(key, nullptr, &ref);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    const std::string valueName = name != nullptr ? name : "";
    if (IsEntry(ref, valueName)) {
        const std::lock_guard<std::mutex> files(TheState().files);
        return DeleteEntry(valueName);
    }
    const StoreWriteLock writeLock(ref.hive);
    if (writeLock.error() != ERROR_SUCCESS) {
        return writeLock.error();
    }
    Store store = LoadStore(ref.hive);
    if (store.damaged) {
        return ERROR_REGISTRY_CORRUPT;
    }
    Json::Value& keys = store.root["keys"];
    std::string keyName;
    std::string storedName;
    if (!FindValue(keys, ref.path, valueName, &keyName, &storedName)) {
        return ERROR_FILE_NOT_FOUND;
    }
    keys[keyName].removeMember(storedName);
    return SaveStore(store);
}

long RegCloseKey(HKEY key) {
    if (IsHive(key)) {
        return ERROR_SUCCESS;
    }
    State& state = TheState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.handles.erase(key) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win32

void kiv_registry_TestSetMachineIdPath(const char* path) {
    win32::State& state = win32::TheState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.machineIdPath = path != nullptr ? path : win32::kDefaultMachineIdPath;
}
