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

// A mouse report whose characters follow raw: X10 or its UTF-8 form (mode
// 1005: values of 96 and more as two bytes), or highlight tracking.
std::string KeySequences::mouse_report() {
  const std::size_t kind = pick(3);
  std::string s = escaped(kind == 0 ? "[M" : kind == 1 ? "[t" : "[T");
  const std::size_t characters = kind == 0 ? 3 : kind == 1 ? 2 : 6;
  const bool utf8 = pick(2) == 0;
  for (std::size_t k = 0; k < characters; ++k) {
    // Position or button, plus 32; 0xFF stands for a wait in the decoder test.
    const std::size_t value = 32 + pick(utf8 ? 1900 : 223);
    if (value < 128 || !utf8) {
      s.push_back(static_cast<char>(value));
    } else {
      s.push_back(static_cast<char>(0xC0 | (value >> 6)));
      s.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return s;
}

// '1' or '2' (or another key) reported with a modifier, or as a repeat or
// release, by the kitty protocol or xterm's modifyOtherKeys.
std::string KeySequences::reported_key() {
  const std::string code = std::to_string(pick(2) == 0 ? 49 + pick(2) : 32 + pick(95));
  const std::string modifiers = std::to_string(2 + pick(254) % 63);  // at least one modifier held
  if (pick(3) == 0) return escaped("[27;" + modifiers + ";" + code + "~");
  if (pick(2) == 0) return escaped("[" + code + ";" + modifiers + "u");
  return escaped("[" + code + ";1:" + std::to_string(2 + pick(2)) + "u");  // a repeat or a release
}

// The sequence with its ESC and letter as one 8-bit control, alone or in
// UTF-8 (and the string terminator likewise).
std::string KeySequences::eight_bit(const std::string& sequence) {
  if (sequence.size() < 2 || sequence[0] != kEsc || sequence[1] < 0x40 || sequence[1] > 0x5F) return sequence;
  const bool utf8 = pick(2) == 0;
  std::string s;
  if (utf8) s.push_back('\xC2');
  s.push_back(static_cast<char>(sequence[1] + 0x40));
  s.append(sequence, 2);
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\x1b\\") == 0) {
    s.resize(s.size() - 2);
    if (utf8) s.push_back('\xC2');
    s.push_back('\x9C');
  }
  return s;
}

std::string KeySequences::next() {
  switch (pick(10)) {
    case 5:
      return mouse_report();
    case 6:
      return reported_key();
    case 7:
      return eight_bit(pick(2) == 0 ? control_sequence() : string_sequence());
    case 8: {  // a paste of anything
      std::string s = escaped("[200~");
      const std::size_t length = pick(40);
      for (std::size_t k = 0; k < length; ++k) s.push_back(static_cast<char>(0x20 + pick(95)));
      s.append(escaped("[201~"));
      return s;
    }
    default:
      break;
  }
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
