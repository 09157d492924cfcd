#include "tests/support/expectations.h"

#include <cstring>

#include "records/user_records.h"

Bytes converted(const Bytes& legacy) {
  const std::size_t records = legacy.size() / kLegacyUserRecordSize;
  Bytes out(records * kUserRecord091Size);
  for (std::size_t n = 0; n < records; ++n) {
    LegacyUserRecord in;
    UserRecord091 record{};
    std::memcpy(&in, legacy.data() + n * kLegacyUserRecordSize, sizeof in);
    convert_record(in, record);
    std::memcpy(out.data() + n * kUserRecord091Size, &record, sizeof record);
  }
  return out;
}

std::vector<std::string> wrapped(const std::string& text, int columns) {
  std::vector<std::string> rows;
  for (std::size_t at = 0; at < text.size(); at += static_cast<std::size_t>(columns)) {
    rows.push_back(text.substr(at, static_cast<std::size_t>(columns)));
  }
  if (text.size() % static_cast<std::size_t>(columns) == 0) rows.emplace_back();  // the wrap came at once
  return rows;
}

std::string progress_line(std::size_t records) { return "Converting users" + std::string(records, '.') + "Done"; }

bool is_failure_report(const std::string& text, const std::string& code) {
  const std::string head = "Runtime error " + code + " at ";
  if (text.size() != head.size() + 10 || text.compare(0, head.size(), head) != 0 || text.back() != '.') return false;
  const std::string place = text.substr(head.size(), 9);
  for (std::size_t k = 0; k < place.size(); ++k) {
    const char c = place[k];
    const bool ok = k == 4 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}
