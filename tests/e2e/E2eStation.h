// One temporary station folder for the whole test program (KELVANE_HOME), with the board's
// state folder beside it; the program directory is computed once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

const std::string& StationHome();
void WriteStationFile(const std::string& relative, const std::string& text);
void WriteStationBytes(const std::string& relative, const std::vector<std::uint8_t>& bytes);
// Reproducible random contents.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed);
// A fresh, empty folder under the station folder (for one board's flash and environment).
std::string FreshFolder(const std::string& name);
