// Writes a "users.dat" of N plausible legacy records into the current folder,
// for rehearsing an upgrade. It never overwrites an existing "users.dat".
//
//   maldrek-sample-users N      (N from 1 to 10,000,000)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "records/user_records.h"

namespace {

// 10,000,000 records are 4.4 GB: more is surely a typing error.
constexpr unsigned long kMaxRecords = 10000000;

const char* const kFirstNames[] = {"Ada",  "Brendan", "Chiara", "Dmitri", "Esther", "Farid", "Grace",
                                   "Hiro", "Ingrid",  "Jamal",  "Kaja",   "Luis",   "Mei",   "Nadia"};
const char* const kLastNames[] = {"Lovelace", "Okafor", "Rossi",  "Ivanov", "Cohen",  "Haddad", "Hopper",
                                  "Tanaka",   "Berg",   "Wright", "Novak",  "Garcia", "Lin",    "Petrova"};

template <std::size_t N>
void fill(std::array<Byte, N>& field, std::mt19937& random) {
  for (auto& b : field) b = static_cast<Byte>(random());
}

void word(Word& w, std::mt19937& random, unsigned limit) {
  const unsigned v = static_cast<unsigned>(random()) % limit;
  w = {static_cast<Byte>(v), static_cast<Byte>(v >> 8)};
}

LegacyUserRecord sample_record(std::size_t n, std::mt19937& random) {
  LegacyUserRecord r{};
  // One draw per statement: the order of two draws in one expression is the
  // compiler's choice, and the same count must give the same file anywhere.
  const char* first = kFirstNames[random() % std::size(kFirstNames)];
  const char* last = kLastNames[random() % std::size(kLastNames)];
  std::string name = std::string(first) + " " + last + " #" + std::to_string(n + 1);
  name.resize(std::min<std::size_t>(name.size(), 255));
  r.text[0] = static_cast<Byte>(name.size());
  std::memcpy(r.text.data() + 1, name.data(), name.size());
  fill(r.block_a, random);
  fill(r.block_b, random);
  for (auto& entry : r.table) entry = static_cast<Byte>(random() % 10);
  word(r.base_value, random, 21);  // small levels, so derived values stay exact
  word(r.retired_word, random, 65536);
  for (Word* w : {&r.w1, &r.w2, &r.w3, &r.w4, &r.w5, &r.w6, &r.w7, &r.w8, &r.w9, &r.w10, &r.w11, &r.w12, &r.w13, &r.w14,
                  &r.w15, &r.w16}) {
    word(*w, random, 1000);
  }
  for (Byte* b : {&r.b1, &r.b2, &r.b3, &r.b4, &r.b5, &r.b6, &r.b7, &r.b8}) *b = static_cast<Byte>(random() % 100);
  return r;
}

// A count is a positive decimal number no larger than kMaxRecords: no sign,
// no spaces, nothing after it. Returns 0 for anything else.
unsigned long parse_count(const char* text) {
  unsigned long count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    count = count * 10 + static_cast<unsigned long>(*p - '0');
    if (count > kMaxRecords) return 0;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long count = argc == 2 ? parse_count(argv[1]) : 0;
  if (count == 0) {
    std::fprintf(stderr, "usage: maldrek-sample-users N   (writes N records, 1 to %lu, to ./users.dat)\n", kMaxRecords);
    return 2;
  }
  const int fd = ::open("users.dat", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "maldrek-sample-users: users.dat: %s (an existing file is never overwritten)\n",
                 std::strerror(errno));
    return 1;
  }
  std::mt19937 random(20261218);
  for (unsigned long n = 0; n < count; ++n) {
    const LegacyUserRecord record = sample_record(n, random);
    if (::write(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
      std::fprintf(stderr, "maldrek-sample-users: writing users.dat: %s\n", std::strerror(errno));
      return 1;
    }
  }
  if (::close(fd) != 0) {
    std::fprintf(stderr, "maldrek-sample-users: closing users.dat: %s\n", std::strerror(errno));
    return 1;
  }
  // Where it wrote, as an absolute path: a rehearsal in a scratch folder
  // must not be mistaken for the product's data.
  char here[4096];
  std::printf("wrote %lu records to %s/users.dat\n", count, ::getcwd(here, sizeof here) != nullptr ? here : ".");
  return 0;
}
