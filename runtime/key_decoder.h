// Turns the bytes that a terminal sends into keys, by the rules of ECMA-48
// and of the terminals' own reports (xterm's control sequences, the kitty
// keyboard protocol):
//
// - a plain byte is the key of that character; a UTF-8 character is one key;
// - ESC followed by a whole control sequence (CSI, SS3, the Linux console's
//   ESC [ [ x) or by one other byte is a key that produces no character (a
//   function, cursor or Alt key); ESC before any of those is the same key
//   with Alt; the 8-bit controls (0x9B for CSI, 0x8F for SS3, ...), alone or
//   encoded in UTF-8 (0xC2 0x9B), stand for ESC and their letter;
// - the string sequences (OSC, DCS, APC, PM, SOS) are consumed to their
//   terminator (BEL or ST, in any of its forms), however long, and give no
//   key;
// - mouse reports give no key, the X10 ones (CSI M and three raw bytes, or
//   three UTF-8 characters) and the highlight-tracking ones (CSI t and two,
//   CSI T and six) included;
// - a key reported by the kitty keyboard protocol (CSI code u) or by xterm's
//   modifyOtherKeys (CSI 27 ; modifiers ; code ~) is that character when it
//   is a plain press, and no character with a modifier or as a release or
//   repeat; Ctrl-\ reported either way is the break key;
// - nothing inside a bracketed paste (CSI 200 ~ to CSI 201 ~) is a key: a
//   paste is not a key press.
//
// A lone Escape is told from the start of a sequence by a wait. Over a slow
// link the rest of a sequence can come later still: after a lone Escape's
// wait, an introducer ('[', 'O') takes up the sequence again, and a control
// sequence whose next byte does not come within the wait takes the bytes
// that complete it whenever they come (its parameters, intermediates, final
// byte), as the sequence they belong to, never as keys of their own. Any
// other byte after a lone Escape is a key (a deliberate '1' answers). A
// string, or a mouse report of raw characters, broken off by the wait is
// dropped whole.
#pragma once

#include <array>
#include <cstddef>

inline constexpr int kNoKey = -1;        // no key (yet)
inline constexpr int kNoCharacter = 0;   // a key that produces no character
inline constexpr int kBreakKey = -2;     // Ctrl-\ as a reported key
inline constexpr int kEscapeKey = 0x1B;  // Escape alone
inline constexpr int kWaitForever = -1;  // between keys
// ncurses' patient default for ESCDELAY: over a slow link the bytes of one
// sequence can come that far apart, and Escape has no meaning here.
inline constexpr int kLoneEscapeWaitMs = 1000;
inline constexpr int kSequenceWaitMs = 1000;

class KeyDecoder {
 public:
  // The next byte: the key it completes, or kNoKey.
  int feed(unsigned char byte);
  // The wait of wait_ms() ran out: the key that this completes, or kNoKey.
  int time_out();
  // How long the next byte may take: kWaitForever between keys.
  int wait_ms() const;

 private:
  enum class State {
    kGround,
    kUtf8,              // in a UTF-8 character, `remaining_` bytes to come
    kUtf8C2,            // after 0xC2: a C1 control or a character
    kEscape,            // after ESC
    kEscapeTimedOut,    // after a lone Escape whose wait ran out: '[' or 'O' goes on with it
    kAltEscape,         // after ESC ESC
    kCsiStart,          // after ESC [
    kCsi,               // in the parameter bytes
    kCsiIntermediate,   // in the intermediate bytes
    kLinuxFunctionKey,  // after ESC [ [
    kSs3,               // after ESC O
    kString,            // in OSC, DCS, APC, PM or SOS
    kStringEscape,      // ESC in a string: ST, or a new sequence
    kStringC2,          // 0xC2 in a string: perhaps ST in UTF-8
    kReportBytes,       // a mouse report's `remaining_` characters
    kReportUtf8,        // the second byte of one of them in UTF-8
  };
  int in_ground(unsigned char byte);
  int after_escape(unsigned char byte);
  int in_csi(unsigned char byte);
  int end_of_sequence(unsigned char byte);
  int in_report(unsigned char byte);
  int csi_key(unsigned char final_byte);
  int finish(int key);
  int key_out(int key) const;
  int in_state(unsigned char byte);

  State state_ = State::kGround;
  int remaining_ = 0;
  int lead_ = 0;           // the first byte of the UTF-8 character in hand
  bool alt_ = false;       // ESC came before this sequence
  bool in_paste_ = false;  // between the paste's start and end marks
  bool cut_ = false;       // the wait ran out inside the sequence in hand: no wait for the rest
  // The parameter bytes of the CSI in hand, as far as they fit; a longer
  // one names no key that is read here.
  std::array<char, 32> parameters_{};
  std::size_t parameter_count_ = 0;
  bool parameters_overflowed_ = false;
};
