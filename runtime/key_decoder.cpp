#include "runtime/key_decoder.h"

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;  // CAN and SUB cancel a sequence
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kSt8 = 0x9C;  // ST as an 8-bit control
constexpr int kCtrlBackslash = 92;    // the code of '\', with the Ctrl modifier
constexpr int kCtrlModifiers = 5;     // 1 + Ctrl

bool is_parameter(unsigned char b) { return b >= 0x30 && b <= 0x3F; }
bool is_intermediate(unsigned char b) { return b >= 0x20 && b <= 0x2F; }
bool is_final(unsigned char b) { return b >= 0x40 && b <= 0x7E; }
bool is_c1(unsigned char b) { return b >= 0x80 && b <= 0x9F; }
bool is_continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }
bool opens_string(unsigned char b) { return b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X'; }

// The numbers of a CSI's parameters: up to three fields separated by ';',
// each of up to two parts separated by ':'; an empty one is 0.
struct Parameters {
  int value[3][2] = {};
  int fields = 0;
  bool private_marker = false;  // '<', '=', '>' or '?': a reply or a private sequence
};

Parameters parse(const char* bytes, std::size_t count) {
  Parameters p;
  if (count == 0) return p;
  p.fields = 1;
  int part = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = bytes[k];
    if (c >= '0' && c <= '9') {
      int& v = p.value[p.fields - 1][part];
      if (v < 100000) v = v * 10 + (c - '0');
    } else if (c == ';') {
      if (p.fields == 3) return Parameters{{}, 0, true};  // no key that is read here
      ++p.fields;
      part = 0;
    } else if (c == ':') {
      if (part == 1) return Parameters{{}, 0, true};
      part = 1;
    } else {
      p.private_marker = true;
    }
  }
  return p;
}

// The character of a reported key press without modifiers (Caps Lock and
// Num Lock are states, not modifiers); no character otherwise.
int plain_press(int code, int modifiers, int event) {
  if (modifiers == 0) modifiers = 1;
  if (event == 0) event = 1;
  const int held = (modifiers - 1) & ~(64 | 128);
  if (held != 0 || event != 1) return kNoCharacter;
  return code >= 0x20 && code <= 0x7E ? code : kNoCharacter;
}

// Ctrl-\ pressed or repeated (3 is the release), Caps Lock and Num Lock
// being states, not modifiers.
bool is_break(int code, int modifiers, int event) {
  const int held = (modifiers - 1) & ~(64 | 128);
  return code == kCtrlBackslash && held == kCtrlModifiers - 1 && event != 3;
}

}  // namespace

int KeyDecoder::finish(int key) {
  state_ = State::kGround;
  return key;
}

// Inside a paste nothing is a key press.
int KeyDecoder::key_out(int key) const { return in_paste_ ? kNoKey : key; }

int KeyDecoder::in_ground(unsigned char byte) {
  if (byte == kEsc) {
    state_ = State::kEscape;
    return kNoKey;
  }
  if (is_c1(byte)) {  // an 8-bit control: ESC and its letter
    state_ = State::kEscape;
    return after_escape(static_cast<unsigned char>(byte - 0x40));
  }
  lead_ = byte;
  if (byte == 0xC2) {
    state_ = State::kUtf8C2;
    return kNoKey;
  }
  remaining_ = byte >= 0xC3 && byte <= 0xDF   ? 1
               : byte >= 0xE0 && byte <= 0xEF ? 2
               : byte >= 0xF0 && byte <= 0xF4 ? 3
                                              : 0;
  if (remaining_ > 0) {
    state_ = State::kUtf8;
    return kNoKey;
  }
  return key_out(byte);
}

// The byte after ESC, or after ESC ESC (the same keys with Alt).
int KeyDecoder::after_escape(unsigned char byte) {
  const bool alt = state_ == State::kAltEscape;
  if (byte == '[' || byte == 'O') {
    alt_ = alt;
    parameter_count_ = 0;
    parameters_overflowed_ = false;
    state_ = byte == '[' ? State::kCsiStart : State::kSs3;
    return kNoKey;
  }
  if (opens_string(byte)) {
    state_ = State::kString;
    return kNoKey;
  }
  if (byte == kEsc) {
    if (alt) {
      state_ = State::kEscape;  // Alt+Escape, and this ESC starts anew
      return key_out(kNoCharacter);
    }
    state_ = State::kAltEscape;
    return kNoKey;
  }
  return finish(key_out(kNoCharacter));  // a key with Alt
}

int KeyDecoder::in_csi(unsigned char byte) {
  if (is_parameter(byte)) {
    if (parameter_count_ < parameters_.size()) {
      parameters_[parameter_count_++] = static_cast<char>(byte);
    } else {
      parameters_overflowed_ = true;
    }
    return kNoKey;
  }
  // rxvt's Shift modifier ends its keys; after a private marker ('?' in a
  // terminal's reply about a mode, CSI ? 2004 ; 1 $ y) '$' is an
  // intermediate byte like any other.
  const bool private_marker = parameter_count_ > 0 && parameters_[0] >= '<' && parameters_[0] <= '?';
  if (byte == '$' && !private_marker) return finish(key_out(kNoCharacter));
  if (is_intermediate(byte)) {
    state_ = State::kCsiIntermediate;
    return kNoKey;
  }
  return end_of_sequence(byte);
}

// A byte that ends a control sequence: its final byte completes the key; ESC
// breaks it off and begins a new one; any other byte makes it no sequence,
// dropped whole with that byte.
int KeyDecoder::end_of_sequence(unsigned char byte) {
  if (is_final(byte)) {
    const bool csi = state_ == State::kCsi;
    state_ = State::kGround;
    return csi ? csi_key(byte) : key_out(kNoCharacter);
  }
  if (byte == kEsc) {
    state_ = State::kEscape;
    return kNoKey;
  }
  return finish(kNoKey);
}

// The key that a whole CSI without intermediates names.
int KeyDecoder::csi_key(unsigned char final_byte) {
  if (parameters_overflowed_) return key_out(kNoCharacter);
  const Parameters p = parse(parameters_.data(), parameter_count_);
  if (p.private_marker || alt_) return key_out(kNoCharacter);
  const int first = p.value[0][0];
  if (final_byte == '~' && p.fields == 1 && (first == 200 || first == 201)) {
    in_paste_ = first == 200;
    return kNoKey;
  }
  int code = 0;
  int modifiers = 0;
  int event = 0;
  if (final_byte == 'u') {  // kitty: code[:alternates] ; modifiers[:event] ; text
    code = first;
    modifiers = p.value[1][0];
    event = p.value[1][1];
  } else if (final_byte == '~' && first == 27 && p.fields == 3) {  // modifyOtherKeys: 27 ; modifiers ; code
    code = p.value[2][0];
    modifiers = p.value[1][0];
  } else {
    return key_out(kNoCharacter);
  }
  if (is_break(code, modifiers, event)) return key_out(kBreakKey);
  return key_out(plain_press(code, modifiers, event));
}

// One character of a mouse report: a byte, or a two-byte UTF-8 character
// (mode 1005). The report ends with its last character and gives no key.
int KeyDecoder::in_report(unsigned char byte) {
  // A report's characters are 32 and up: a control ends a broken one, so
  // that the sequence it begins is read whole.
  if (byte < 0x20) {
    state_ = State::kGround;
    return in_ground(byte);
  }
  if (state_ == State::kReportUtf8) {
    state_ = State::kReportBytes;
    if (is_continuation(byte)) return --remaining_ == 0 ? finish(kNoKey) : kNoKey;
    // The lead byte was a character by itself; this byte is the next one.
    if (--remaining_ == 0) {
      state_ = State::kGround;
      return in_ground(byte);
    }
  }
  if (byte >= 0xC2 && byte <= 0xDF) {
    state_ = State::kReportUtf8;
    return kNoKey;
  }
  return --remaining_ == 0 ? finish(kNoKey) : kNoKey;
}

int KeyDecoder::feed(unsigned char byte) {
  const int key = in_state(byte);
  if (state_ == State::kGround) cut_ = false;
  return key;
}

int KeyDecoder::in_state(unsigned char byte) {
  switch (state_) {
    case State::kGround:
      return in_ground(byte);
    case State::kEscapeTimedOut:
      // The Escape was a key; its sequence's introducer may still come.
      if (byte == '[' || byte == 'O') {
        state_ = State::kEscape;
        cut_ = true;
        return after_escape(byte);
      }
      state_ = State::kGround;
      return in_ground(byte);
    case State::kUtf8:
      if (!is_continuation(byte)) {
        state_ = State::kGround;  // a broken character is dropped; the byte starts anew
        return in_ground(byte);
      }
      return --remaining_ == 0 ? finish(key_out(lead_)) : kNoKey;
    case State::kUtf8C2:
      state_ = State::kGround;
      if (is_c1(byte)) {  // a C1 control in UTF-8
        state_ = State::kEscape;
        return after_escape(static_cast<unsigned char>(byte - 0x40));
      }
      if (is_continuation(byte)) return key_out(lead_);
      return in_ground(byte);
    case State::kEscape:
    case State::kAltEscape:
      return after_escape(byte);
    case State::kCsiStart:
      if (byte == '[') {
        state_ = State::kLinuxFunctionKey;
        return kNoKey;
      }
      // Mouse reports whose characters follow raw: X10 (CSI M) and
      // highlight tracking (CSI t, CSI T).
      if (byte == 'M' || byte == 't' || byte == 'T') {
        remaining_ = byte == 'M' ? 3 : byte == 't' ? 2 : 6;
        state_ = State::kReportBytes;
        return kNoKey;
      }
      state_ = State::kCsi;
      return in_csi(byte);
    case State::kCsi:
      return in_csi(byte);
    case State::kCsiIntermediate:
      if (is_intermediate(byte)) return kNoKey;
      return end_of_sequence(byte);
    case State::kSs3:
      if (is_parameter(byte)) return kNoKey;  // xterm's old modifiers: ESC O 2 P
      return end_of_sequence(byte);
    case State::kLinuxFunctionKey:
      return finish(key_out(kNoCharacter));
    case State::kString:
      if (byte == kBel || byte == kCan || byte == kSub || byte == kSt8) return finish(kNoKey);
      if (byte == kEsc) state_ = State::kStringEscape;
      if (byte == 0xC2) state_ = State::kStringC2;
      return kNoKey;
    case State::kStringEscape:
      if (byte == '\\') return finish(kNoKey);  // ST
      state_ = State::kEscape;                  // the string ends; a new sequence begins
      return after_escape(byte);
    case State::kStringC2:
      if (byte == kSt8) return finish(kNoKey);  // ST in UTF-8
      state_ = State::kString;
      return in_state(byte);
    case State::kReportBytes:
    case State::kReportUtf8:
      return in_report(byte);
  }
  return finish(kNoKey);
}

int KeyDecoder::time_out() {
  switch (state_) {
    case State::kGround:
    case State::kEscapeTimedOut:
      return kNoKey;
    case State::kEscape:
      if (cut_) return kNoKey;
      state_ = State::kEscapeTimedOut;
      return key_out(kEscapeKey);
    case State::kAltEscape:
      state_ = State::kEscapeTimedOut;
      return key_out(kNoCharacter);
    // The rest of these is taken whenever it comes.
    case State::kCsiStart:
    case State::kCsi:
    case State::kCsiIntermediate:
    case State::kLinuxFunctionKey:
    case State::kSs3:
      cut_ = true;
      return kNoKey;
    // A string, or a mouse report whose characters (raw bytes, or UTF-8)
    // were miscounted more likely than split: dropped whole.
    default:
      cut_ = false;
      return finish(kNoKey);
  }
}

int KeyDecoder::wait_ms() const {
  if (cut_) return kWaitForever;
  switch (state_) {
    case State::kGround:
    case State::kEscapeTimedOut:
      return kWaitForever;
    case State::kEscape:
    case State::kAltEscape:
      return kLoneEscapeWaitMs;
    default:
      return kSequenceWaitMs;
  }
}
