/*
 * Keeps the boot loader environment as a map sorted by name. Defaults gives a board's starting
 * set, Load parses a saved text file into a map, and Format turns a map back into "name=value"
 * lines. Save writes those lines to a temporary file beside the target and renames it over the
 * target.
 */
#include "BoardEnv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "UniqueFd.h"

namespace rtusim {

EnvMap BoardEnv::Defaults()
{
    return EnvMap{
        {"baudrate", "115200"},
        {"bootdelay", "3"},
        {"ethact", "macb0"},
        {"loadaddr", "0x20008000"},
        {"stderr", "serial"},
        {"stdin", "serial"},
        {"stdout", "serial"},
    };
}

bool BoardEnv::Load(const std::filesystem::path& file, EnvMap* env)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    EnvMap loaded;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Lines with no '=' or with an empty name are skipped. Only the first '=' splits the line,
        // so "a=b=c" gives name "a" and value "b=c".
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        // A name that appears twice keeps its last value.
        loaded[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A getline that stops at end of file sets eof and fail but not bad, so only a real read error
    // rejects the file. On any failure *env is left as it was.
    if (in.bad()) {
        return false;
    }
    *env = std::move(loaded);
    return true;
}

std::string BoardEnv::Format(const EnvMap& env)
{
    std::string text;
    for (const auto& [name, value] : env) {
        text += name;
        text += '=';
        text += value;
        text += '\n';
    }
    return text;
}

bool BoardEnv::Save(const std::filesystem::path& file, const EnvMap& env)
{
    const std::string text = Format(env);
    // The temporary file sits in the same directory as the target, so the rename stays on one file
    // system.
    const std::filesystem::path temp = file.string() + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked; the loop resumes after them and retries on EINTR.
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so the target name never points at unsynced
    // bytes.
    if (::fsync(fd.Get()) != 0) {
        return false;
    }
    fd.Reset();
    return ::rename(temp.c_str(), file.c_str()) == 0;
}

}  // namespace rtusim
