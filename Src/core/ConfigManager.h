// A small set of text settings kept in memory and mirrored to the file
// "config.txt" in a directory given once by InitConfig. The file holds one
// "key=value" line per setting, in ascending key order, each ending in "\n";
// every change rewrites it whole.
//
// REQUIRES external synchronisation: the callers serialise every call; the
// object takes no lock. Nothing in the library calls it.
#pragma once

#include <map>
#include <string>

namespace commonutil {

class ConfigData;

class ConfigManager {
public:
    static ConfigManager* getInst();

    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Fixes the file as dir + "/" + "config.txt" ("config.txt" for an empty
    // dir) and loads it, or creates it empty. The file is read, created and
    // replaced only as a regular file: a link, directory or FIFO there is
    // reported in an error line and left untouched. 0 done, 1 already
    // initialised.
    int InitConfig(const std::string& dir);
    // Sets each element in order (a later one wins), then rewrites the file.
    // An element that would not read back as written (a key holding "=" or
    // "\n", a value holding "\n" or ending in "\r") is left out and the
    // result is 1; otherwise 0.
    int SetConfig(const ConfigData* list, int count);
    // Fills out[0..] from the comma-separated key list, one element per item
    // (an empty item leaves its element untouched, a trailing comma adds
    // none), at most maxCount; a key not set gets an empty value. Returns the
    // number of elements used.
    int GetConfig(const std::string& keys, ConfigData* out, int maxCount);
    // type 0 erases the listed keys, type 1 all settings; either rewrites the
    // file and gives 0. Any other type changes nothing and gives 1.
    int DeleteConfig(const std::string& keys, int type);
    // Adds the file's settings that are not set yet. 1 before InitConfig. A
    // file that is there but cannot be opened, or whose read fails part way
    // (an I/O error), loads nothing, with an error line; saves are then
    // refused until a later load reads it whole, so that the settings not
    // read are never replaced by those in memory.
    int LoadConfig();
    // Replaces the file with the settings through QMOS_ReplaceFile: the new
    // text goes to a temporary file of a unique name beside it, which
    // replaces the file only once fully written and keeps its mode, so a
    // failed write leaves the old file as it was and two processes saving at
    // once never rename each other's half-written file. Nothing is written
    // while the file was not read whole (see LoadConfig). Always 0.
    int SaveConfig();
    bool FileExists(const std::string& path);

private:
    ConfigManager() = default;

    int inited = 0;
    std::string filePath;
    std::map<std::string, std::string> configMap;
    // The file is there but was not read whole: saving the map would drop
    // the settings not read.
    bool unreadFile_ = false;
};

}  // namespace commonutil
