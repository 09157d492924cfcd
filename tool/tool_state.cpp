/*
 * Single storage for the state that the dialogue, the check and the conversion run pass between
 * them.
 */
#include "tool/tool_state.h"

RecordFile legacy_file;
RecordFile new_file;
RecordFile probe_file;
LegacyUserRecord legacy_record;
std::array<UserRecord091, kBatchRecords> output_batch;
UserRecord091 existing_record;
char answer = 0;
RecordIndex records_to_convert = 0;
bool checking = false;
const char* outcome_message = nullptr;
std::uint16_t legacy_open_code = 0;
