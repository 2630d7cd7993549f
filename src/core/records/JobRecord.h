// One row of the station's records: what one job (a download, a loader job or a program
// update) did to one board. Rows are kept in <station folder>/records/YYYY-MM.csv, one line
// each, in the order of the columns below (the file's first line names them).
#pragma once

#include "config/MacText.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// An image the job sent, as it was when the job read it.
struct RecordImage {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256; // lower-case hexadecimal; empty when the file could not be read
};

class CJobRecord {
public:
    // Job kinds and results as they are written.
    static constexpr const char* kDownload = "下载";
    static constexpr const char* kLoader = "Loader";
    static constexpr const char* kUpdate = "更新程序";
    static constexpr const char* kSucceeded = "成功";
    static constexpr const char* kFailed = "失败";
    static constexpr const char* kStopped = "已停止";

    std::string start; // local time, "YYYY-MM-DD HH:MM:SS"
    std::string end;
    std::string host;
    std::string kind;
    std::string plan;
    std::string items;      // the items chosen, comma-separated
    std::string serialPort; // the serial port as set ("COM1", "/dev/ttyUSB0")
    std::string rtuAddress;
    std::string mac0; // MAC addresses sent to the board; empty when not sent
    std::string mac1;
    std::string bootargs; // the boot arguments sent; empty when not sent
    std::vector<RecordImage> images;
    std::string result;
    std::string failingLine; // the line of the step that failed (without the console's "->")
    double seconds = 0;      // duration

    // The column names, the file's first line (without the line end).
    static std::string HeaderLine();
    // The row as one CSV line, with its line end ("\r\n"): fields holding a comma, a quote
    // or a line break are quoted.
    std::string ToCsvLine() const;
    // Reads a row from its CSV fields; false when they are not a row (the header, a line of
    // another length).
    bool FromFields(const std::vector<std::string>& fields);

    // The addresses the row sent, read by value (texts that are not addresses are left out).
    std::vector<MacOctets> SentMacs() const;
    // Whether the row sent address mac.
    bool Sent(const MacOctets& mac) const;

    // The images column: "name size sha256" for each image, separated by "; ".
    std::string ImagesText() const;
    static std::vector<RecordImage> ParseImages(std::string_view text);
};

// The same without copies: fields view text, except a quoted field holding doubled quotes,
// which is unescaped into store (both are cleared first).
bool ScanCsvRecord(std::string_view text, std::size_t& pos, std::vector<std::string_view>& fields,
                   std::deque<std::string>& store);
// Splits one CSV record starting at text[pos] (quoted fields may hold line breaks); sets pos
// past its line end. False when the text ends before the record does (a torn last line):
// pos is then left unchanged.
bool ReadCsvRecord(std::string_view text, std::size_t& pos, std::vector<std::string>& fields);
