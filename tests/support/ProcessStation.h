// One temporary station folder for a whole test program: it becomes the program directory
// (KELVANE_HOME) before any test runs, since the program directory is computed once per
// process, and is removed when the program ends. For tests that run the station's jobs
// end to end; a test that needs a folder of its own uses StationDir.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

const std::string& StationHome();
void WriteStationFile(const std::string& relative, const std::string& text);
void WriteStationBytes(const std::string& relative, const std::vector<std::uint8_t>& bytes);
// A file of the given size (sparse: only its size matters to the station).
void WriteSizedFile(const std::string& relative, std::uint64_t size);
void RemoveStationFile(const std::string& relative);
std::string ReadStationFile(const std::string& relative);
// A fresh, empty folder below the station folder (for example one board's flash and
// environment); returns its full path.
std::string FreshFolder(const std::string& name);
