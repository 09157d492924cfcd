#include "tests/support/key_sequences.h"

namespace {

constexpr char kEsc = '\x1b';

// ESC and then `rest`, built by appending (g++ 12 warns falsely, -Wrestrict,
// on concatenations of short strings).
std::string escaped(const std::string& rest) {
  std::string s(1, kEsc);
  s.append(rest);
  return s;
}

}  // namespace

// One draw per call, so that the sequence is the same whichever compiler
// evaluates an expression's operands first.
std::size_t KeySequences::pick(std::size_t count) { return static_cast<std::size_t>(random_() % count); }

std::string KeySequences::control_sequence() {
  static const std::string kFinals = "ABCDEFGHPQRSZ~^$@abcdqu";
  switch (pick(3)) {
    case 0: {  // CSI: parameters, perhaps intermediates, a final byte
      std::string s = escaped("[");
      const std::size_t parameters = pick(8);
      for (std::size_t k = 0; k < parameters; ++k) s.push_back("0123456789;:<=>?"[pick(16)]);
      if (pick(4) == 0) s.push_back(" !\"#%&'()*+,-./"[pick(15)]);
      s.push_back(kFinals[pick(kFinals.size())]);
      return s;
    }
    case 1: {  // SS3, perhaps with a modifier digit
      std::string s = escaped("O");
      if (pick(2) == 0) s.push_back("12345678"[pick(8)]);
      s.push_back("ABCDFHPQRSjklmnopqrstuvwxy"[pick(26)]);
      return s;
    }
    default:  // the Linux console's function keys
      return escaped(std::string("[[") + "ABCDE"[pick(5)]);
  }
}

std::string KeySequences::string_sequence() {
  std::string s = escaped(std::string(1, "]P_^X"[pick(5)]));
  const std::size_t length = pick(300);
  for (std::size_t k = 0; k < length; ++k) {
    const std::size_t c = pick(20);
    s.push_back(c < 10 ? static_cast<char>('0' + c) : static_cast<char>(0x20 + pick(95)));
  }
  s.append(pick(2) == 0 ? "\x07" : "\x1b\\");
  return s;
}

std::string KeySequences::next() {
  switch (pick(5)) {
    case 0:
      return control_sequence();
    case 1:
      return escaped(control_sequence());  // with Alt
    case 2:
      return string_sequence();
    case 3:
      return escaped(std::string(1, "0123456789abcxyz!?"[pick(18)]));  // Alt with a character
    default:
      return escaped(escaped(control_sequence()));  // Escape pressed just before a key
  }
}
