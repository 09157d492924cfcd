// Random but whole key sequences, as terminals send them, none of which may
// answer the question: function, cursor and keypad keys (CSI, SS3, the Linux
// console's), the same with Alt, Alt with a character, and the string
// sequences a terminal sends on its own (OSC, DCS, APC, PM, SOS) with '1' and
// '2' inside them.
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

  std::mt19937 random_;
};
