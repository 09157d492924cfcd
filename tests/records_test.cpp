#include <gtest/gtest.h>

#include <cstring>

#include "records/user_records.h"

namespace {

template <typename Record>
Byte at(const Record& record, std::size_t offset) {
  return reinterpret_cast<const Byte*>(&record)[offset];
}

LegacyUserRecord legacy_with_base_value(std::uint16_t base) {
  LegacyUserRecord in{};
  in.base_value = {static_cast<Byte>(base), static_cast<Byte>(base >> 8)};
  return in;
}

struct DerivedCase {
  std::int16_t base_value;
  std::int32_t derived_value;
  std::array<Byte, 4> bytes_at_798;
};

TEST(ConvertRecord, DerivedValueIsComputedIn16BitsAndStoredLittleEndian) {
  const DerivedCase cases[] = {
      {0, -7, {0xF9, 0xFF, 0xFF, 0xFF}},     {1, 0, {0x00, 0x00, 0x00, 0x00}},
      {2, 49, {0x31, 0x00, 0x00, 0x00}},     {3, 182, {0xB6, 0x00, 0x00, 0x00}},
      {16, 28665, {0xF9, 0x6F, 0x00, 0x00}}, {17, -31152, {0x50, 0x86, 0xFF, 0xFF}},
      {-1, -14, {0xF2, 0xFF, 0xFF, 0xFF}},   {-16, -28679, {0xF9, 0x8F, 0xFF, 0xFF}},
      {256, -7, {0xF9, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_value);
    UserRecord091 out{};
    convert_record(legacy_with_base_value(static_cast<std::uint16_t>(c.base_value)), out);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(at(out, 798 + k), c.bytes_at_798[k]) << "byte " << k;
    EXPECT_EQ(derived_value_of(c.base_value), c.derived_value);
    EXPECT_EQ(load_le16(out.base_value), c.base_value);  // carried unchanged
  }
}

// Where each legacy byte must land: text, block_a, block_b and table keep
// their offsets, base_value moves 400 bytes, w1 to b8 move 402 bytes.
std::size_t new_offset_of(std::size_t legacy_offset) {
  if (legacy_offset < 396) return legacy_offset;
  if (legacy_offset < 398) return legacy_offset + 400;
  return legacy_offset + 402;
}

TEST(ConvertRecord, EveryCarriedByteLandsAtItsNewOffset) {
  // A distinct marker at every legacy offset (as a pair with the high bit
  // telling the two halves apart), and a full-length name so that the whole
  // text field is carried.
  LegacyUserRecord in{};
  auto* bytes = reinterpret_cast<Byte*>(&in);
  for (std::size_t k = 0; k < sizeof in; ++k) bytes[k] = static_cast<Byte>(k * 7 + 3);
  bytes[0] = 255;
  UserRecord091 out;
  std::memset(&out, 0xEE, sizeof out);
  convert_record(in, out);

  for (std::size_t k = 0; k < sizeof in; ++k) {
    if (k == 398 || k == 399) continue;  // retired_word is not carried
    ASSERT_EQ(at(out, new_offset_of(k)), bytes[k]) << "legacy offset " << k;
  }
  for (std::size_t entry = 101; entry <= 500; ++entry) ASSERT_EQ(at(out, 295 + entry), 0) << "entry " << entry;
  EXPECT_EQ(out.w9, in.w9);
  EXPECT_EQ(out.b8, in.b8);
}

TEST(ConvertRecord, RetiredWordHasNoEffect) {
  LegacyUserRecord a = legacy_with_base_value(5);
  a.text[0] = 3;
  a.w16 = {0x12, 0x34};
  LegacyUserRecord b = a;
  b.retired_word = {0xAB, 0xCD};
  UserRecord091 out_a{};
  UserRecord091 out_b{};
  convert_record(a, out_a);
  convert_record(b, out_b);
  EXPECT_EQ(std::memcmp(&out_a, &out_b, sizeof out_a), 0);
}

TEST(ConvertRecord, TextCarriesItsCountedCharactersAndNothingAfterThem) {
  UserRecord091 out{};
  LegacyUserRecord longest{};
  longest.text.fill('x');
  longest.text[0] = 255;
  convert_record(longest, out);
  EXPECT_EQ(out.text, longest.text);

  // The same output record reused for a shorter name: no tail of the longer.
  LegacyUserRecord shorter{};
  shorter.text.fill('y');
  shorter.text[0] = 2;
  convert_record(shorter, out);
  EXPECT_EQ(out.text[0], 2);
  EXPECT_EQ(out.text[1], 'y');
  EXPECT_EQ(out.text[2], 'y');
  for (std::size_t k = 3; k < kTextFieldSize; ++k) ASSERT_EQ(out.text[k], 0) << "text byte " << k;

  LegacyUserRecord empty{};
  empty.text.fill('z');
  empty.text[0] = 0;
  convert_record(empty, out);
  for (std::size_t k = 0; k < kTextFieldSize; ++k) ASSERT_EQ(out.text[k], 0) << "text byte " << k;
}

}  // namespace
