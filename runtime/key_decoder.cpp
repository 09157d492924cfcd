#include "runtime/key_decoder.h"

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;  // CAN and SUB cancel a sequence
constexpr unsigned char kSub = 0x1A;

bool is_parameter(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool opens_string(unsigned char b) { return b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X'; }

}  // namespace

int KeyDecoder::finish(int key) {
  state_ = State::kGround;
  return key;
}

// The byte after ESC, or after ESC ESC (the same keys with Alt).
int KeyDecoder::after_escape(unsigned char byte) {
  if (byte == '[') {
    state_ = State::kCsiStart;
    return kNoKey;
  }
  if (byte == 'O') {
    state_ = State::kSs3;
    return kNoKey;
  }
  if (opens_string(byte)) {
    state_ = State::kString;
    return kNoKey;
  }
  if (byte == kEsc) {
    if (state_ == State::kAltEscape) {
      state_ = State::kEscape;  // Alt+Escape, and this ESC starts anew
      return kNoCharacter;
    }
    state_ = State::kAltEscape;
    return kNoKey;
  }
  return finish(kNoCharacter);  // a key with Alt
}

// A byte that ends a control sequence: its final byte completes the key; ESC
// breaks it off and begins a new one; any other byte makes it no sequence,
// dropped whole with that byte.
int KeyDecoder::end_of_sequence(unsigned char byte) {
  if (is_final(byte)) return finish(kNoCharacter);
  if (byte == kEsc) {
    state_ = State::kEscape;
    return kNoKey;
  }
  return finish(kNoKey);
}

int KeyDecoder::feed(unsigned char byte) {
  switch (state_) {
    case State::kGround:
      if (byte != kEsc) return byte;
      state_ = State::kEscape;
      return kNoKey;
    case State::kEscape:
    case State::kAltEscape:
      return after_escape(byte);
    case State::kCsiStart:
      if (byte == '[') {
        state_ = State::kLinuxFunctionKey;
        return kNoKey;
      }
      state_ = State::kCsi;
      [[fallthrough]];
    case State::kCsi:
      if (is_parameter(byte)) return kNoKey;
      if (byte == '$') return finish(kNoCharacter);  // rxvt's Shift modifier ends its keys
      if (is_intermediate(byte)) {
        state_ = State::kCsiIntermediate;
        return kNoKey;
      }
      return end_of_sequence(byte);
    case State::kCsiIntermediate:
      if (is_intermediate(byte)) return kNoKey;
      return end_of_sequence(byte);
    case State::kSs3:
      if (is_parameter(byte)) return kNoKey;  // xterm's old modifiers: ESC O 2 P
      return end_of_sequence(byte);
    case State::kLinuxFunctionKey:
      return finish(kNoCharacter);
    case State::kString:
      if (byte == kBel || byte == kCan || byte == kSub) return finish(kNoKey);
      if (byte == kEsc) state_ = State::kStringEscape;
      return kNoKey;
    case State::kStringEscape:
      if (byte == '\\') return finish(kNoKey);  // ST
      state_ = State::kEscape;                  // the string ends; a new sequence begins
      return after_escape(byte);
  }
  return finish(kNoKey);
}

int KeyDecoder::time_out() {
  switch (state_) {
    case State::kGround:
      return kNoKey;
    case State::kEscape:
      return finish(kEscapeKey);
    case State::kAltEscape:
      return finish(kNoCharacter);
    default:
      return finish(kNoKey);  // broken off: dropped whole
  }
}

int KeyDecoder::wait_ms() const {
  switch (state_) {
    case State::kGround:
      return kWaitForever;
    case State::kEscape:
    case State::kAltEscape:
      return kLoneEscapeWaitMs;
    default:
      return kSequenceWaitMs;
  }
}
