// The station's records: one CSV file a month under <station folder>/records, one row per
// job. A row is appended whole or not at all (one write, then fsync; a short write is cut
// back), so a crash or a full disk never leaves half a row or spoils the rows before it.
// Readers skip a torn last line.
#pragma once

#include "records/JobRecord.h"

#include <optional>
#include <string>
#include <vector>

struct RecordFilter {
    std::optional<MacOctets> mac; // rows that sent this address
    std::string since;            // rows started at or after this time ("YYYY-MM-DD[ HH:MM[:SS]]")
    std::string plan;             // rows of this plan; empty: every plan
    bool succeededOnly = false;   // rows whose result is 成功
    std::vector<MacOctets> anyMac; // rows that sent one of these addresses (with mac: any of all)
};

class CRecordBook {
public:
    // folder: the records folder; empty: RecordsFolder().
    explicit CRecordBook(std::string folder = {});

    // <station folder>/records.
    static std::string RecordsFolder();
    const std::string& Folder() const { return folder_; }
    // The file that holds the rows started in start's month ("YYYY-MM.csv").
    std::string FileFor(const std::string& start) const;

    // Appends row to its month's file, making the folder and the file (with a UTF-8
    // byte-order mark and the column names) when they are missing. 1 written; 0 not written,
    // and error says why (nothing of the row is left in the file).
    int Append(const CJobRecord& row, std::string& error) const;

    // The rows of every month's file that pass filter, oldest file first, in file order.
    std::vector<CJobRecord> Read(const RecordFilter& filter = {}) const;
    // Every MAC address a row sent, whatever the job's result (each address once).
    std::vector<MacOctets> SentMacs() const;
    // The latest successful job that sent mac, if any.
    std::optional<CJobRecord> LastSuccessWith(const MacOctets& mac) const;

    // Today's local time as the rows write it.
    static std::string Now();

private:
    std::string folder_;
};
