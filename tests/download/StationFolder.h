// One temporary station folder for the whole test program (KELVANE_HOME), set before any
// test runs: the program directory is computed once per process.
#pragma once

#include <cstdint>
#include <string>

const std::string& StationHome();
void WriteStationFile(const std::string& relative, const std::string& text);
// A file of the given size (sparse: only its size matters to the station).
void WriteSizedFile(const std::string& relative, std::uint64_t size);
void RemoveStationFile(const std::string& relative);
std::string ReadStationFile(const std::string& relative);
