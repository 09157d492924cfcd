#include "records/user_records.h"

#include <algorithm>

std::int16_t load_le16(const Word& bytes) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
}

void store_le32(std::array<Byte, 4>& bytes, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  bytes[0] = static_cast<Byte>(u);
  bytes[1] = static_cast<Byte>(u >> 8);
  bytes[2] = static_cast<Byte>(u >> 16);
  bytes[3] = static_cast<Byte>(u >> 24);
}

// L * L * L * 7 - 7 evaluated in 16-bit two's complement, every step wrapping,
// then sign-extended. The arithmetic is done on 32-bit unsigned values masked
// to 16 bits, because 16-bit operands would be promoted to int and overflow.
std::int32_t derived_value_of(std::int16_t base_value) {
  const std::uint32_t l = static_cast<std::uint16_t>(base_value);
  std::uint32_t v = (l * l) & 0xFFFFu;
  v = (v * l) & 0xFFFFu;
  v = (v * 7u) & 0xFFFFu;
  v = (v - 7u) & 0xFFFFu;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}

void convert_record(const LegacyUserRecord& in, UserRecord091& out) {
  out.block_a = in.block_a;
  out.block_b = in.block_b;
  std::copy(in.table.begin(), in.table.end(), out.table.begin());
  std::fill(out.table.begin() + kLegacyTableEntries, out.table.end(), Byte{0});
  out.base_value = in.base_value;
  store_le32(out.derived_value, derived_value_of(load_le16(in.base_value)));
  out.w1 = in.w1;
  out.w2 = in.w2;
  out.w3 = in.w3;
  out.w4 = in.w4;
  out.w5 = in.w5;
  out.w6 = in.w6;
  out.w7 = in.w7;
  out.w8 = in.w8;
  out.b1 = in.b1;
  out.b2 = in.b2;
  out.b3 = in.b3;
  out.w9 = in.w9;
  out.w10 = in.w10;
  out.w11 = in.w11;
  out.w12 = in.w12;
  // The length byte and the counted characters. The rest of the field is
  // zeroed: the output record is reused from one user to the next, and left
  // alone the tail of a longer name would surface in the next user's record.
  const std::size_t length = in.text[0];
  std::copy_n(in.text.begin(), length + 1, out.text.begin());
  std::fill(out.text.begin() + static_cast<std::ptrdiff_t>(length) + 1, out.text.end(), Byte{0});
  out.w13 = in.w13;
  out.w14 = in.w14;
  out.b4 = in.b4;
  out.b5 = in.b5;
  out.w15 = in.w15;
  out.w16 = in.w16;
  out.b6 = in.b6;
  out.b7 = in.b7;
  out.b8 = in.b8;
}
