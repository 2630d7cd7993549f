// download.ini access with the rules of the Windows profile functions, so that a file written
// by the Windows station reads the same here and a file written here reads there. The file is
// GBK on disk (UTF-8 files, with or without BOM, are read as UTF-8 and kept so); strings here
// are UTF-8. Lines the station does not change are kept byte for byte, junk included.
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
    // Stores value, creating file, section and key as needed; it reads back unchanged (a value
    // with blanks at either end, or in quotes, is stored in one more pair of quotes, which
    // the profile functions take off again). The file is replaced atomically;
    // on failure the old file stays whole and false comes back. Writing the value a key
    // already has leaves the file untouched. Refused (false): line breaks in any argument, a
    // key with "=" or beginning with ";" or "[", text that GBK cannot hold in a GBK file, and
    // an existing file that cannot be read.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInt(const std::string& section, const std::string& key, int value);

    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};
