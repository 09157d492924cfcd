// The key decoder, fed bytes and waits that run out, as get_key feeds it.
#include "runtime/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/key_sequences.h"

namespace {

// The comparison in keys_of is char against char, so it holds whether char is signed or not; the
// plain number 0xFF would never equal a signed char. A 0xFF in any input run through keys_of
// becomes a wait running out and never reaches feed, so no case can test that byte itself.
constexpr char kTimeOut = '\xff';  // in a case's input: the wait ran out (a byte no terminal sends alone here)

// The decoder belongs to the caller and keeps its state afterwards, so the caller can ask for its
// wait or go on feeding it. For Escape, kTimeOut, '2' the first feed yields nothing, time_out
// yields kEscapeKey and the last feed yields '2', which gives {kEscapeKey, '2'}.
std::vector<int> keys_of(const std::string& input, KeyDecoder& decoder) {
  std::vector<int> keys;
  for (const char c : input) {
    // Without the cast, a byte such as 0xC3 would arrive as -61 where char is signed. time_out is
    // called wherever the input says so, without asking wait_ms first, so a case must put it where
    // a wait could really run out.
    const int key = c == kTimeOut ? decoder.time_out() : decoder.feed(static_cast<unsigned char>(c));
    // kNoKey means that nothing is finished yet and is left out. kNoCharacter is kept, since it is
    // a key press that stands for no character, and the cases count those.
    if (key != kNoKey) keys.push_back(key);
  }
  return keys;
}

struct DecoderCase {
  const char* what;
  std::string input;
  // In the order they come out; an empty list demands that the whole input is swallowed or still
  // held.
  std::vector<int> keys;
  // What wait_ms must return after the last byte. kWaitForever does not prove the decoder idle: it
  // is also expected after "[24;2" and a time-out, with the rest of the sequence still to come,
  // and inside an unended paste.
  int wait_ms_after;
};

// Many inputs carry a '1' or '2' inside a sequence, where it must not come out as a key, and a '2'
// right behind it, which must. The trailing '2' shows that the sequence ended at exactly the right
// byte: one byte too many swallows it, one too few lets a digit of the sequence out.
TEST(KeyDecoder, TurnsWholeSequencesIntoOneKeyAndDropsBrokenOnes) {
  const std::string t(1, kTimeOut);
  // Being a std::string, it makes each + after it join text; two bare literals cannot be added.
  const std::string esc = "\x1b";
  // Literals are split after a hex escape because the escape takes every hex digit that follows:
  // "\x9b" "11~" in one piece would read as \x9b11. X10 mouse reports add 32 to each coordinate,
  // so '1' (49) is column 17 and '2' (50) is row 18. Kitty modifiers are one more than a sum of
  // bits: 5 is Ctrl (4), 129 is Num Lock (128), 133 is both, and 69 is Ctrl with Caps Lock (64).
  const DecoderCase cases[] = {
      {"a character", "1", {'1'}, kWaitForever},
      {"a UTF-8 character is one key", "\xc3\xb1", {0xC3}, kWaitForever},
      {"a byte of 0x80-0x9F inside a UTF-8 character is part of it",
       "\xe2\x80\x9c"
       "1",
       {0xE2, '1'},
       kWaitForever},
      {"a broken UTF-8 character is dropped, the byte after it read",
       "\xf1"
       "1",
       {'1'},
       kWaitForever},
      {"Ctrl-C is a key", "\x03", {3}, kWaitForever},
      {"Escape waits a short while", esc, {}, kLoneEscapeWaitMs},
      {"a lone Escape once the wait runs out", esc + t + "2", {kEscapeKey, '2'}, kWaitForever},
      {"Alt with a character", esc + "1", {kNoCharacter}, kWaitForever},
      {"cursor up", esc + "[A", {kNoCharacter}, kWaitForever},
      {"F5", esc + "[15~", {kNoCharacter}, kWaitForever},
      {"Shift-F12", esc + "[24;2~", {kNoCharacter}, kWaitForever},
      {"CSI with an intermediate byte", esc + "[1 q", {kNoCharacter}, kWaitForever},
      {"rxvt Shift-Insert", esc + "[2$" + "2", {kNoCharacter, '2'}, kWaitForever},
      {"a terminal's reply about a mode", esc + "[?2004;1$y" + "2", {kNoCharacter, '2'}, kWaitForever},
      {"keypad 1", esc + "Oq", {kNoCharacter}, kWaitForever},
      {"SS3 with a modifier", esc + "O2P", {kNoCharacter}, kWaitForever},
      {"Linux console F1", esc + "[[A", {kNoCharacter}, kWaitForever},
      {"Alt+F1 as rxvt and PuTTY send it", esc + esc + "[11~", {kNoCharacter}, kWaitForever},
      {"Alt+Insert", esc + esc + "[2~", {kNoCharacter}, kWaitForever},
      {"Alt+keypad", esc + esc + "Or", {kNoCharacter}, kWaitForever},
      {"Alt+Escape", esc + esc + t, {kNoCharacter}, kWaitForever},
      {"three Escapes", esc + esc + esc + t, {kNoCharacter, kEscapeKey}, kWaitForever},
      {"a begun sequence waits long", esc + "[", {}, kSequenceWaitMs},
      // The rest of a sequence that a slow link split past the wait is that
      // sequence's, whenever it comes: its digits never answer.
      {"Home split after its Escape", esc + t + "[1~", {kEscapeKey, kNoCharacter}, kWaitForever},
      {"F5 split after its introducer", esc + "[" + t + "15~", {kNoCharacter}, kWaitForever},
      {"F6 split inside its parameters", esc + "[1" + t + "7~" + "2", {kNoCharacter, '2'}, kWaitForever},
      {"Shift-Up split after its first parameter", esc + "[1" + t + ";2A", {kNoCharacter}, kWaitForever},
      {"Ctrl-Right split twice", esc + t + "[1;" + t + "5C", {kEscapeKey, kNoCharacter}, kWaitForever},
      {"an SGR mouse click split", esc + "[<0;1" + t + "0;5M", {kNoCharacter}, kWaitForever},
      {"a reply to a query split", esc + "[?6" + t + "2;1c", {kNoCharacter}, kWaitForever},
      {"F1 in SS3 split after its Escape", esc + t + "OP", {kEscapeKey, kNoCharacter}, kWaitForever},
      {"the rest of a split sequence waits without end", esc + "[24;2" + t, {}, kWaitForever},
      {"a deliberate 1 after a lone Escape answers", esc + t + "1", {kEscapeKey, '1'}, kWaitForever},
      {"Alt+Escape's wait, then a sequence's rest", esc + esc + t + "[2~", {kNoCharacter, kNoCharacter}, kWaitForever},
      {"a new sequence breaks off the last", esc + "[2" + esc + "[A", {kNoCharacter}, kWaitForever},
      {"a byte outside the grammar drops the sequence with it", esc + "[2\x01" + "1", {'1'}, kWaitForever},
      {"CAN cancels a sequence", esc + "[1\x18" + "2", {'2'}, kWaitForever},
      {"OSC ended by BEL", esc + "]0;title 1 and 2\x07", {}, kWaitForever},
      {"OSC ended by ST", esc + "]11;rgb:1212/2121/1111" + esc + "\\", {}, kWaitForever},
      {"DCS", esc + "P1$r0;1m" + esc + "\\", {}, kWaitForever},
      {"APC", esc + "_12" + esc + "\\", {}, kWaitForever},
      {"PM", esc + "^21" + esc + "\\", {}, kWaitForever},
      {"SOS", esc + "X1 2" + esc + "\\", {}, kWaitForever},
      {"a string waits long for its end", esc + "]1", {}, kSequenceWaitMs},
      {"a string broken off is dropped whole", esc + "]12" + t + "1", {'1'}, kWaitForever},
      {"ESC in a string ends it and starts a sequence", esc + "]12" + esc + "[A", {kNoCharacter}, kWaitForever},
      {"a very long string", esc + "]" + std::string(100000, '1') + "\x07" + "2", {'2'}, kWaitForever},
      // 8-bit controls, alone and in UTF-8.
      {"8-bit CSI: F1",
       "\x9b"
       "11~",
       {kNoCharacter},
       kWaitForever},
      {"8-bit CSI in UTF-8: Find",
       "\xc2\x9b"
       "1~",
       {kNoCharacter},
       kWaitForever},
      {"8-bit SS3",
       "\x8f"
       "P",
       {kNoCharacter},
       kWaitForever},
      {"8-bit OSC ended by 8-bit ST",
       "\x9d"
       "0;1\x9c"
       "2",
       {'2'},
       kWaitForever},
      {"OSC ended by ST in UTF-8", esc + "]0;1\xc2\x9c" + "2", {'2'}, kWaitForever},
      {"8-bit DCS, APC, PM and SOS",
       "\x90"
       "1\x9c"
       "\x9f"
       "1\x9c"
       "\x9e"
       "2\x9c"
       "\x98"
       "1\x9c",
       {},
       kWaitForever},
      {"8-bit controls in UTF-8",
       "\xc2\x90"
       "1\xc2\x9c"
       "\xc2\x8f"
       "q",
       {kNoCharacter},
       kWaitForever},
      // Mouse reports.
      {"X10 click at column 17, row 18", esc + "[M 12", {}, kWaitForever},
      {"X10 wheel at column 18, row 17", esc + "[Ma21", {}, kWaitForever},
      {"X10 motion then a key", esc + "[MC11" + "2", {'2'}, kWaitForever},
      {"UTF-8 mouse (1005) far right",
       esc + "[M \xc3\xa8"
             "2",
       {},
       kWaitForever},
      {"UTF-8 mouse with a two-byte button",
       esc + "[M\xc2\x80"
             "12",
       {},
       kWaitForever},
      {"X10 far right and low: read as UTF-8, the next report still whole",
       esc + "[M \xc5\x90" + esc + "[M 12",
       {},
       kWaitForever},
      {"highlight tracking, CSI t", esc + "[t12", {}, kWaitForever},
      {"highlight tracking, CSI T", esc + "[T121212", {}, kWaitForever},
      {"SGR mouse", esc + "[<0;17;18M" + esc + "[<0;17;18m", {kNoCharacter, kNoCharacter}, kWaitForever},
      {"urxvt mouse", esc + "[32;17;18M", {kNoCharacter}, kWaitForever},
      // Keys reported by the kitty protocol and by modifyOtherKeys.
      {"kitty: 1 pressed", esc + "[49u", {'1'}, kWaitForever},
      {"kitty: 2 pressed, with its event and text", esc + "[50;1:1;50u", {'2'}, kWaitForever},
      {"kitty: 1 with Num Lock on", esc + "[49;129u", {'1'}, kWaitForever},
      {"kitty: Ctrl+1, Alt+1, Shift+1",
       esc + "[49;5u" + esc + "[49;3u" + esc + "[49;2u",
       {kNoCharacter, kNoCharacter, kNoCharacter},
       kWaitForever},
      {"kitty: 1 repeated and released",
       esc + "[49;1:2u" + esc + "[49;1:3u",
       {kNoCharacter, kNoCharacter},
       kWaitForever},
      {"kitty: Alt before the report", esc + esc + "[49u", {kNoCharacter}, kWaitForever},
      {"kitty: Ctrl-\\ is the break", esc + "[92;5u", {kBreakKey}, kWaitForever},
      {"kitty: Ctrl-\\ with Num Lock or Caps Lock on is the break",
       esc + "[92;133u" + esc + "[92;69u",
       {kBreakKey, kBreakKey},
       kWaitForever},
      {"kitty: 2 with Caps Lock on", esc + "[50;65u", {'2'}, kWaitForever},
      {"kitty: Ctrl-\\ released is not", esc + "[92;5:3u", {kNoCharacter}, kWaitForever},
      {"kitty: the flags reported", esc + "[?1u", {kNoCharacter}, kWaitForever},
      {"modifyOtherKeys: Ctrl-\\ is the break", esc + "[27;5;92~", {kBreakKey}, kWaitForever},
      {"modifyOtherKeys: Ctrl+1", esc + "[27;5;49~", {kNoCharacter}, kWaitForever},
      // Bracketed paste.
      {"a paste is no key press", esc + "[200~cd /srv/data1\r" + esc + "[201~" + "2", {'2'}, kWaitForever},
      {"a paste with keys and sequences in it",
       esc + "[200~1" + esc +
           "[49u\x9b"
           "1~2" +
           esc + "[201~",
       {},
       kWaitForever},
      {"a paste not yet ended", esc + "[200~12", {}, kWaitForever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new decoder for each case, as some end inside a sequence or a paste and would swallow the
    // start of the next.
    KeyDecoder decoder;
    EXPECT_EQ(keys_of(c.input, decoder), c.keys);
    // Must come after keys_of, which brings the decoder to the state asked about here.
    EXPECT_EQ(decoder.wait_ms(), c.wait_ms_after);
  }
}

// Many random whole sequences in a row, the waits running out wherever the
// decoder waits after one: none of them answers, and a '2' after them does.
TEST(KeyDecoder, NoRandomWholeSequenceGivesAnAnswer) {
  KeySequences sequences(20261218);
  // One decoder for the whole run, unlike the table above, so that anything a sequence leaves
  // behind meets the next one.
  KeyDecoder decoder;
  for (int n = 0; n < 20000; ++n) {
    const std::string sequence = sequences.next();
    std::vector<int> keys = keys_of(sequence, decoder);
    // A finite wait means that something is still held, such as a lone Escape. The result is added
    // even when it is kNoKey, which does no harm, as only '1' and '2' are looked for below.
    if (decoder.wait_ms() != kWaitForever) keys.push_back(decoder.time_out());
    for (const int key : keys) {
      // Other keys, kEscapeKey and kBreakKey among them, may come out. The sequences must not
      // include a kitty report of a plain digit: "[49u" after Escape rightly gives '1' and would
      // fail here.
      ASSERT_TRUE(key != '1' && key != '2') << "sequence " << n << " answered: " << testing::PrintToString(sequence);
    }
    // One time-out at most has to settle the decoder; a second finite wait would mean it still
    // holds something.
    ASSERT_EQ(decoder.wait_ms(), kWaitForever) << testing::PrintToString(sequence);
  }
  // Catches what kWaitForever cannot show: a decoder still inside a paste or a split sequence
  // would swallow this '2'.
  EXPECT_EQ(decoder.feed('2'), '2');
}

}  // namespace
