#include "tests/support/expectations.h"

#include <cstring>

namespace {

constexpr std::size_t kLegacySize = 440;
constexpr std::size_t kNewSize = 842;

// One 842-byte record from one 440-byte record, by the byte offsets of the
// two layouts alone, with none of the tool's code: the text's length byte and
// characters then zeros, block_a, block_b and table entries 1 to 100 in
// place, entries 101 to 500 zero, base_value moved to 796, derived_value at
// 798, and w1 to b8 moved from 400 to 802.
void convert_by_offsets(const std::uint8_t* in, std::uint8_t* out) {
  const std::size_t length = in[0];
  std::memset(out, 0, kNewSize);
  std::memcpy(out, in, length + 1);
  std::memcpy(out + 256, in + 256, 396 - 256);
  std::memcpy(out + 796, in + 396, 2);
  // 7·L³ − 7 modulo 2^16 is the same whether each step wraps or only the end.
  const std::int64_t l = static_cast<std::int16_t>(in[396] | (in[397] << 8));
  const auto wrapped16 = static_cast<std::int16_t>(static_cast<std::uint16_t>((7 * l * l * l - 7) & 0xFFFF));
  const auto derived = static_cast<std::uint32_t>(static_cast<std::int32_t>(wrapped16));
  for (int k = 0; k < 4; ++k) out[798 + k] = static_cast<std::uint8_t>(derived >> (8 * k));
  std::memcpy(out + 802, in + 400, kLegacySize - 400);
}

}  // namespace

Bytes converted(const Bytes& legacy) {
  const std::size_t records = legacy.size() / kLegacySize;
  Bytes out(records * kNewSize);
  for (std::size_t n = 0; n < records; ++n) convert_by_offsets(&legacy[n * kLegacySize], &out[n * kNewSize]);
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

bool is_failure_report_line(const std::string& text, const std::string& code) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
         is_failure_report(text.substr(0, text.size() - 2), code);
}

::testing::AssertionResult reports(const std::string& text, const std::string& code) {
  if (is_failure_report_line(text, code)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a report of " << code << ": \"" << text << "\"";
}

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
