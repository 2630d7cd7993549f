// download.ini access with the rules of the Windows profile functions, so that a file written
// by the Windows station reads the same here and a file written here reads there. Strings
// here are UTF-8. A file is GBK unless it starts with a UTF-8 byte-order mark, or its bytes
// are not valid GBK and are valid UTF-8 (many GBK texts are valid UTF-8 by chance: 实习 is
// ca b5 cf b0); a write keeps the file's encoding. Lines the station does not change are kept
// byte for byte, junk included.
#pragma once

#include <memory>
#include <string>

class CIniDocument;

// Every value of one read of the file: each Get answers from that same parse, with the rules
// of CIniFile's own Get operations (same results for every input). Cheap to copy (the parse
// is shared and never changes); a later change of the file is not seen.
class CIniValues {
public:
    // No file: every Get gives its default.
    CIniValues();

    // The stored value, or def when the key (or section, or file) is missing. At most 1023
    // bytes (in the file's encoding) come back, never half a character.
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    // Optional sign and decimal digits up to the first other character; def when missing or empty.
    int GetInt(const std::string& section, const std::string& key, int def) const;

private:
    friend class CIniFile;
    explicit CIniValues(std::shared_ptr<const CIniDocument> document);

    std::shared_ptr<const CIniDocument> document_;
};

class CIniFile {
public:
    // An empty name becomes the application name followed by ".INI".
    explicit CIniFile(std::string fileName);
    virtual ~CIniFile();

    // One read and one parse of the file, for as many values as the caller needs. A file
    // that is missing or cannot be read gives every default.
    CIniValues ReadAll() const;

    // ReadAll() for one value.
    std::string GetString(const std::string& section, const std::string& key,
                          const std::string& def) const;
    int GetInt(const std::string& section, const std::string& key, int def) const;
    // Stores value, creating file, section and key as needed; it reads back unchanged (a value
    // with blanks at either end, or in quotes, is stored in one more pair of quotes, which
    // the profile functions take off again). The file is replaced atomically;
    // on failure the old file stays whole and false comes back. Writing the value a key
    // already has leaves the file untouched. Refused (false): line breaks in any argument, a
    // key with "=" or beginning with ";" or "[", text the file's encoding cannot hold (GBK:
    // characters outside the code page; UTF-8: bytes that are not UTF-8), a write after which
    // a file with junk bytes would read in the other encoding, and an existing file that
    // cannot be read. A UTF-8 file without a byte-order mark whose bytes would become valid
    // GBK gets the mark, so that it still reads as UTF-8.
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInt(const std::string& section, const std::string& key, int value);

    const std::string& FileName() const { return fileName_; }

private:
    std::string fileName_;
};
