// A temporary station folder for tests: it becomes the program directory (KELVANE_HOME,
// with the ProgramDir() cache reset) for as long as the object lives, and is removed with
// everything in it when the object goes. Create it on the test's main thread.
#pragma once

#include <optional>
#include <string>

class StationDir {
public:
    StationDir();
    // Also writes download.ini from UTF-8 text, stored in the station's code page (GBK).
    explicit StationDir(const std::string& iniText);
    ~StationDir();
    StationDir(const StationDir&) = delete;
    StationDir& operator=(const StationDir&) = delete;

    const std::string& Path() const { return path_; }
    // Full path of download.ini in this folder.
    std::string IniPath() const;
    // Writes download.ini from UTF-8 text, converted to GBK.
    void WriteIni(const std::string& utf8Text) const;
    // Writes download.ini byte for byte.
    void WriteIniBytes(const std::string& bytes) const;
    // download.ini as it is on disk (empty when missing).
    std::string ReadIniBytes() const;
    // Writes a file below the folder (creating its folders) and returns its full path.
    std::string WriteFile(const std::string& relative, const std::string& bytes) const;
    // Full path of a file below the folder.
    std::string FilePath(const std::string& relative) const;

private:
    std::string path_;
    std::optional<std::string> previousHome_;
};
