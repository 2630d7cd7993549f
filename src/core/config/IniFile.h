// download.ini access with the rules of the Windows profile functions, so that a file written
// by the Windows station reads the same here and a file written here reads there. The file is
// GBK on disk (UTF-8 files are read as UTF-8 and kept so); strings here are UTF-8.
#pragma once

#include <string>

class CIniFile {
public:
    // An empty name becomes the application name followed by ".INI".
    explicit CIniFile(std::string fileName);
    virtual ~CIniFile();

    // The stored value, or def when the key (or section, or file) is missing. At most 1023
    // bytes (in the file's encoding) come back, never half a character.
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    // Optional sign and decimal digits up to the first other character; def when missing or empty.
    int GetInt(const std::string& section, const std::string& key, int def) const;
    // Stores value, creating file, section and key as needed. The file is replaced atomically;
    // on failure the old file stays whole and false comes back.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInt(const std::string& section, const std::string& key, int value);

    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};
