// What the tool holds for its whole life, shared by the dialogue and the
// conversion run.
#pragma once

#include <array>
#include <cstdint>

#include "records/user_records.h"
#include "runtime/record_file.h"

inline constexpr const char* kLegacyFileName = "users.dat";
inline constexpr const char* kNewFileName = "users091.dat";
// The run converts this many records at a time: one write of the new file and
// one of the terminal for all of them, in memory that does not grow with the
// file (1024 records of 842 bytes, about 862 KB).
inline constexpr RecordIndex kBatchRecords = 1024;

extern RecordFile legacy_file;  // "users.dat", opened by the dialogue, used by the run
extern RecordFile new_file;     // "users091.dat" as the run writes it
extern RecordFile probe_file;   // "users091.dat" opened only to see whether it can be
extern LegacyUserRecord legacy_record;
extern std::array<UserRecord091, kBatchRecords> output_batch;  // the batch as it is written
extern UserRecord091 existing_record;  // of a "users091.dat" there before the run, read before it is removed
extern char answer;
extern RecordIndex records_to_convert;  // the whole records of "users.dat", once the run has counted them
extern bool checking;
extern const char* outcome_message;  // the message the tool ended with, none after a conversion                   //
                                     // maldrek-convert --check: the run rehearsed, changing nothing
extern std::uint16_t legacy_open_code;
