// The pending failure code: one value for the whole process, 0 for none.
// A failing file or console operation replaces it; a succeeding one leaves it
// alone; only last_io_result() clears it. What a checked operation does with
// it is runtime/checked.h's.
#pragma once

#include <cstdint>

#include "runtime/failure_codes.h"

void set_pending_code(std::uint16_t code);
std::uint16_t pending_code();  // reads without clearing
std::uint16_t last_io_result();
