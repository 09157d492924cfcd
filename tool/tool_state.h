// What the tool holds for its whole life, shared by the dialogue and the
// conversion run.
#pragma once

#include <cstdint>

#include "records/user_records.h"
#include "runtime/record_file.h"

inline constexpr const char* kLegacyFileName = "users.dat";
inline constexpr const char* kNewFileName = "users091.dat";

extern RecordFile legacy_file;  // "users.dat", opened by the dialogue, used by the run
extern RecordFile new_file;     // "users091.dat" as the run writes it
extern RecordFile probe_file;   // "users091.dat" opened only to see whether it can be
extern LegacyUserRecord legacy_record;
extern UserRecord091 output_record;
extern char answer;
extern std::uint16_t legacy_open_code;

void run_conversion();
