// The boot loader's environment: the running copy in RAM and the saved copy that
// "saveenv" writes. The saved copy is a text file of "name=value" lines, sorted by name.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace rtusim {

using EnvMap = std::map<std::string, std::string>;

class BoardEnv {
public:
    // The environment a board without a saved one starts with.
    static EnvMap Defaults();

    // Reads a saved environment. False when the file does not exist or cannot be read.
    static bool Load(const std::filesystem::path& file, EnvMap* env);

    // Writes through a temporary file and a rename, so a crash never leaves half a file.
    static bool Save(const std::filesystem::path& file, const EnvMap& env);

    static std::string Format(const EnvMap& env);  // "name=value\n" lines
};

}  // namespace rtusim
