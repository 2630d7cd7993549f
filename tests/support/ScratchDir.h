// A temporary folder for one test, removed with everything in it when the object goes.
// Unlike StationDir it does not become the program directory.
#pragma once

#include <filesystem>

class CScratchDir {
public:
    CScratchDir();
    ~CScratchDir();
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};
