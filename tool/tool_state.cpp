#include "tool/tool_state.h"

RecordFile legacy_file;
RecordFile new_file;
RecordFile probe_file;
LegacyUserRecord legacy_record;
UserRecord091 output_record;
char answer = 0;
std::uint16_t legacy_open_code = 0;
