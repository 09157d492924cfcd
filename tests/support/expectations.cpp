/*
 * Works out what the tool should produce without calling its conversion code, and compares that
 * with what it did produce. Expected files are built record by record from byte offsets; a
 * comparison that fails is turned into a record number and field name through the two layout
 * tables. The remaining functions predict screen rows and the progress line, and check the form of
 * a runtime error report.
 */
#include "tests/support/expectations.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace {

constexpr std::size_t kLegacySize = 440;
constexpr std::size_t kNewSize = 842;

// One 842-byte record from one 440-byte record, by the byte offsets of the
// two layouts alone, with none of the tool's code: the text's length byte and
// characters then zeros, block_a, block_b and table entries 1 to 100 in
// place, entries 101 to 500 zero, base_value moved to 796, derived_value at
// 798, and w1 to b8 moved from 400 to 802.
void convert_by_offsets(const std::uint8_t* in, std::uint8_t* out) {
  // The length byte is at most 255, so length + 1 stays within the 256 bytes of the text field.
  const std::size_t length = in[0];
  // Supplies the zeros behind the text and in entries 101 to 500, which no later copy touches.
  std::memset(out, 0, kNewSize);
  std::memcpy(out, in, length + 1);
  std::memcpy(out + 256, in + 256, 396 - 256);
  std::memcpy(out + 796, in + 396, 2);
  // 7·L³ − 7 modulo 2^16 is the same whether each step wraps or only the end.
  const std::int64_t l = static_cast<std::int16_t>(in[396] | (in[397] << 8));
  // For a base value of 17, 7 * 4913 - 7 is 34384, which as a signed 16-bit number is -31152. The
  // 64-bit product cannot overflow for 16-bit input.
  const auto wrapped16 = static_cast<std::int16_t>(static_cast<std::uint16_t>((7 * l * l * l - 7) & 0xFFFF));
  // Widened with its sign, so a negative value fills the upper two bytes with FF: -31152 is stored
  // as 50 86 FF FF.
  const auto derived = static_cast<std::uint32_t>(static_cast<std::int32_t>(wrapped16));
  for (int k = 0; k < 4; ++k) out[798 + k] = static_cast<std::uint8_t>(derived >> (8 * k));
  std::memcpy(out + 802, in + 400, kLegacySize - 400);
}

struct Field {
  std::size_t offset;
  const char* name;
};

// Where each field begins, in record order; a field runs to the next one.
constexpr Field kLegacyFields[] = {
    {0, "text"},  {256, "block_a"}, {264, "block_b"}, {296, "table"}, {396, "base_value"}, {398, "retired_word"},
    {400, "w1"},  {402, "w2"},      {404, "w3"},      {406, "w4"},    {408, "w5"},         {410, "w6"},
    {412, "w7"},  {414, "w8"},      {416, "b1"},      {417, "b2"},    {418, "b3"},         {419, "w9"},
    {421, "w10"}, {423, "w11"},     {425, "w12"},     {427, "w13"},   {429, "w14"},        {431, "b4"},
    {432, "b5"},  {433, "w15"},     {435, "w16"},     {437, "b6"},    {438, "b7"},         {439, "b8"},
};
// Both tables must stay sorted by offset and begin at 0: field_at searches them by bisection and
// steps back one entry from the result.
constexpr Field kNewFields[] = {
    {0, "text"},  {256, "block_a"}, {264, "block_b"}, {296, "table"}, {796, "base_value"}, {798, "derived_value"},
    {802, "w1"},  {804, "w2"},      {806, "w3"},      {808, "w4"},    {810, "w5"},         {812, "w6"},
    {814, "w7"},  {816, "w8"},      {818, "b1"},      {819, "b2"},    {820, "b3"},         {821, "w9"},
    {823, "w10"}, {825, "w11"},     {827, "w12"},     {829, "w13"},   {831, "w14"},        {833, "b4"},
    {834, "b5"},  {835, "w15"},     {837, "w16"},     {839, "b6"},    {840, "b7"},         {841, "b8"},
};

// Finds the first field that begins after the offset and takes the one before it. In a new record,
// offset 797 lies before derived_value at 798, so it is "base_value byte 1". A record size other
// than 842 selects the legacy table.
std::string field_at(std::size_t offset_in_record, std::size_t record_size) {
  const Field* first = record_size == kNewSize ? std::begin(kNewFields) : std::begin(kLegacyFields);
  const Field* last = record_size == kNewSize ? std::end(kNewFields) : std::end(kLegacyFields);
  const Field* field = std::prev(
      std::upper_bound(first, last, offset_in_record, [](std::size_t at, const Field& f) { return at < f.offset; }));
  std::string name = field->name;
  // The table starts at 296 in both layouts and its entries count from 1, so offset 296 is entry 1
  // and 795 is entry 500.
  if (name == "table")
    name += " entry " + std::to_string(offset_in_record - 295);
  else if (offset_in_record != field->offset)
    name += " byte " + std::to_string(offset_in_record - field->offset);
  return name;
}

std::string hex(std::uint8_t byte) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw(2) << std::setfill('0') << unsigned{byte};
  return out.str();
}

}  // namespace

::testing::AssertionResult same_records(const Bytes& actual, const Bytes& expected, std::size_t record_size) {
  // Only the common length is compared, since std::mismatch would otherwise run past the shorter
  // file. Reaching its end without a difference means the files are equal or differ in length
  // alone.
  const std::size_t common = std::min(actual.size(), expected.size());
  const auto differ =
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin());
  const auto at = static_cast<std::size_t>(differ.first - actual.begin());
  if (at == common && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  if (at == common) {
    failure << actual.size() << " bytes (" << actual.size() / record_size << " whole records), expected "
            << expected.size() << " (" << expected.size() / record_size << "); the first " << common << " bytes agree";
    return failure;
  }
  return failure << "first difference at byte " << at << ": record " << at / record_size << ", "
                 << field_at(at % record_size, record_size) << ", is " << hex(*differ.first) << ", expected "
                 << hex(*differ.second) << " (" << actual.size() << " bytes, expected " << expected.size() << ")";
}

Bytes converted(const Bytes& legacy) {
  // Whole records only: an incomplete one at the end of the input adds nothing to the output.
  const std::size_t records = legacy.size() / kLegacySize;
  Bytes out(records * kNewSize);
  for (std::size_t n = 0; n < records; ++n) convert_by_offsets(&legacy[n * kLegacySize], &out[n * kNewSize]);
  return out;
}

// With 80 columns, 100 characters give rows of 80 and 20, while 160 give two full rows and an
// empty one where the cursor ends up. An empty text gives one empty row.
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
  // The size is tested first, because the subtraction would wrap round for a text shorter than the
  // line end.
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
         is_failure_report(text.substr(0, text.size() - 2), code);
}

::testing::AssertionResult reports(const std::string& text, const std::string& code) {
  if (is_failure_report_line(text, code)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not a report of " << code << ": \"" << text << "\"";
}

bool is_failure_report(const std::string& text, const std::string& code) {
  const std::string head = "Runtime error " + code + " at ";
  // The 10 characters after the head are the nine of HHHH:HHHH and the full stop.
  if (text.size() != head.size() + 10 || text.compare(0, head.size(), head) != 0 || text.back() != '.') return false;
  const std::string place = text.substr(head.size(), 9);
  for (std::size_t k = 0; k < place.size(); ++k) {
    const char c = place[k];
    const bool ok = k == 4 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}
