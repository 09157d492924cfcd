// The two user record layouts of the product and the conversion between them.
//
// Both records are plain byte arrays laid out field by field with no padding,
// so a record in memory is byte for byte the record on disk. Multi-byte
// integers are little-endian on disk whatever the host's byte order; the only
// integers the conversion interprets (base_value, derived_value) go through
// explicit loads and stores, every other field is carried as opaque bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using Byte = std::uint8_t;
using Word = std::array<Byte, 2>;  // 16-bit little-endian integer

inline constexpr std::uint16_t kLegacyUserRecordSize = 440;
inline constexpr std::uint16_t kUserRecord091Size = 842;
inline constexpr std::size_t kTextFieldSize = 256;  // length byte + up to 255 characters
inline constexpr std::size_t kLegacyTableEntries = 100;
inline constexpr std::size_t kTableEntries091 = 500;

// "users.dat", the format in use before version 0.91.
struct LegacyUserRecord {
  std::array<Byte, kTextFieldSize> text;
  std::array<Byte, 8> block_a;
  std::array<Byte, 32> block_b;
  std::array<Byte, kLegacyTableEntries> table;  // entry k at index k - 1
  Word base_value;
  Word retired_word;
  Word w1, w2, w3, w4, w5, w6, w7, w8;
  Byte b1, b2, b3;
  Word w9, w10, w11, w12, w13, w14;
  Byte b4, b5;
  Word w15, w16;
  Byte b6, b7, b8;
};

// "users091.dat", the version 0.91 format.
struct UserRecord091 {
  std::array<Byte, kTextFieldSize> text;
  std::array<Byte, 8> block_a;
  std::array<Byte, 32> block_b;
  std::array<Byte, kTableEntries091> table;  // entry k at index k - 1
  Word base_value;
  std::array<Byte, 4> derived_value;  // 32-bit signed little-endian
  Word w1, w2, w3, w4, w5, w6, w7, w8;
  Byte b1, b2, b3;
  Word w9, w10, w11, w12, w13, w14;
  Byte b4, b5;
  Word w15, w16;
  Byte b6, b7, b8;
};

// Fills every byte of `out` from `in`; the bytes of `out.text` after its
// counted characters are zeroed (the definition says why), never left from
// the record `out` held before.
void convert_record(const LegacyUserRecord& in, UserRecord091& out);

// 16-bit little-endian load, and the derived value the 0.91 format stores.
std::int16_t load_le16(const Word& bytes);
std::int32_t derived_value_of(std::int16_t base_value);
void store_le32(std::array<Byte, 4>& bytes, std::int32_t value);

// The files hold these layouts byte for byte: any padding or misplaced field
// would silently shift every user's data.
static_assert(sizeof(LegacyUserRecord) == kLegacyUserRecordSize);
static_assert(sizeof(UserRecord091) == kUserRecord091Size);
static_assert(alignof(LegacyUserRecord) == 1 && alignof(UserRecord091) == 1);

static_assert(offsetof(LegacyUserRecord, text) == 0);
static_assert(offsetof(LegacyUserRecord, block_a) == 256);
static_assert(offsetof(LegacyUserRecord, block_b) == 264);
static_assert(offsetof(LegacyUserRecord, table) == 296);
static_assert(offsetof(LegacyUserRecord, base_value) == 396);
static_assert(offsetof(LegacyUserRecord, retired_word) == 398);
static_assert(offsetof(LegacyUserRecord, w1) == 400);
static_assert(offsetof(LegacyUserRecord, w8) == 414);
static_assert(offsetof(LegacyUserRecord, b1) == 416);
static_assert(offsetof(LegacyUserRecord, b3) == 418);
static_assert(offsetof(LegacyUserRecord, w9) == 419);
static_assert(offsetof(LegacyUserRecord, w14) == 429);
static_assert(offsetof(LegacyUserRecord, b4) == 431);
static_assert(offsetof(LegacyUserRecord, b5) == 432);
static_assert(offsetof(LegacyUserRecord, w15) == 433);
static_assert(offsetof(LegacyUserRecord, w16) == 435);
static_assert(offsetof(LegacyUserRecord, b6) == 437);
static_assert(offsetof(LegacyUserRecord, b8) == 439);

static_assert(offsetof(UserRecord091, text) == 0);
static_assert(offsetof(UserRecord091, block_a) == 256);
static_assert(offsetof(UserRecord091, block_b) == 264);
static_assert(offsetof(UserRecord091, table) == 296);
static_assert(offsetof(UserRecord091, base_value) == 796);
static_assert(offsetof(UserRecord091, derived_value) == 798);
static_assert(offsetof(UserRecord091, w1) == 802);
static_assert(offsetof(UserRecord091, w8) == 816);
static_assert(offsetof(UserRecord091, b1) == 818);
static_assert(offsetof(UserRecord091, b3) == 820);
static_assert(offsetof(UserRecord091, w9) == 821);
static_assert(offsetof(UserRecord091, w14) == 831);
static_assert(offsetof(UserRecord091, b4) == 833);
static_assert(offsetof(UserRecord091, b5) == 834);
static_assert(offsetof(UserRecord091, w15) == 835);
static_assert(offsetof(UserRecord091, w16) == 837);
static_assert(offsetof(UserRecord091, b6) == 839);
static_assert(offsetof(UserRecord091, b8) == 841);
