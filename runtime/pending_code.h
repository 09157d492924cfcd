// The pending failure code: one value for the whole process, 0 for none.
// A failing file or console operation replaces it; a succeeding one leaves it
// alone; only last_io_result() clears it.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t kShortRead = 100;
inline constexpr std::uint16_t kShortWrite = 101;
inline constexpr std::uint16_t kNotOpen = 103;

void set_pending_code(std::uint16_t code);
std::uint16_t pending_code();  // reads without clearing
std::uint16_t last_io_result();
