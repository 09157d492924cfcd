// Turns the bytes that a terminal sends into keys, by the rules of ECMA-48:
// a plain byte is the key of that character; ESC followed by a whole control
// sequence (CSI, SS3, the Linux console's ESC [ [ x) or by one other byte is
// a key that produces no character (a function, cursor or Alt key); ESC
// before any of those is the same key with Alt; the string sequences (OSC,
// DCS, APC, PM, SOS) are consumed to their terminator (BEL or ST), however
// long, and give no key. A lone Escape is told from the start of a sequence by
// a short wait; a sequence whose next byte does not come within a longer wait
// counts as broken off and is dropped whole: nothing of it is read as a key.
#pragma once

inline constexpr int kNoKey = -1;        // no key (yet)
inline constexpr int kNoCharacter = 0;   // a key that produces no character
inline constexpr int kEscapeKey = 0x1B;  // Escape alone
inline constexpr int kWaitForever = -1;  // between keys
inline constexpr int kLoneEscapeWaitMs = 50;
inline constexpr int kSequenceWaitMs = 500;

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
    kEscape,            // after ESC
    kAltEscape,         // after ESC ESC
    kCsiStart,          // after ESC [
    kCsi,               // in the parameter bytes
    kCsiIntermediate,   // in the intermediate bytes
    kLinuxFunctionKey,  // after ESC [ [
    kSs3,               // after ESC O
    kString,            // in OSC, DCS, APC, PM or SOS
    kStringEscape,      // ESC in a string: ST, or a new sequence
  };
  int after_escape(unsigned char byte);
  int end_of_sequence(unsigned char byte);
  int finish(int key);

  State state_ = State::kGround;
};
