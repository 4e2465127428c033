#pragma once

// The quoted form of a text, as messages show user-given values: the bytes
// between double quotes, with everything that would not read back as itself
// on a terminal written as an escape.

#include <string>
#include <string_view>

namespace base {

// Returns bytes between double quotes. Inside, '"' and '\\' get a backslash;
// printable characters stay as they are; BEL, BS, FF, LF, CR, TAB and VT are
// written \a \b \f \n \r \t \v; any other byte below 0x20, 0x7F and every byte
// that is not part of valid UTF-8 is written \xNN; any other non-printable
// character is written \uNNNN, or \UNNNNNNNN above U+FFFF. Hex digits are
// lower case.
std::string quote(std::string_view bytes);

// The same escapes without the surrounding double quotes, '"' left as it
// is: for a peer's text that a message shows bare. Printable characters stay
// as they are; control bytes, DEL, bytes that are not valid UTF-8 and other
// non-printable characters are escaped as quote() escapes them, and a
// backslash is doubled, so every escape in the result stands for the byte or
// character it names.
std::string escapeUnprintable(std::string_view bytes);

// True for the characters that quote() leaves as they are: Unicode letters,
// marks, numbers, punctuation and symbols (general categories L, M, N, P, S)
// and the ASCII blank. Unassigned code points and surrogates are not
// printable.
bool isPrintable(char32_t c);

}  // namespace base
