// Random but whole key sequences, as terminals send them, none of which may
// answer the question: function, cursor and keypad keys (CSI, SS3, the Linux
// console's), the same with Alt, Alt with a character, and the string
// sequences a terminal sends on its own (OSC, DCS, APC, PM, SOS) with '1' and
// '2' inside them; the same as 8-bit controls, alone and in UTF-8; mouse
// reports (X10, its UTF-8 form, highlight tracking) at every position;
// keys reported by the kitty protocol with a modifier or as a release or
// repeat; pastes of anything.
#pragma once

#include <cstdint>
#include <random>
#include <string>

class KeySequences {
 public:
  explicit KeySequences(std::uint32_t seed) : random_(seed) {}
  std::string next();

 private:
  std::size_t pick(std::size_t count);  // 0 to count - 1
  std::string control_sequence();
  std::string string_sequence();
  std::string mouse_report();
  std::string reported_key();
  std::string eight_bit(const std::string& sequence);

  std::mt19937 random_;
};
