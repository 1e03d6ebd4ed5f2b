// Code page 437, the character set of the PC and of every DOS text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cp437 {

// The Unicode character of the glyph the PC screen shows for a byte
// (01h as ☺, 10h as ►, 7Fh as ⌂, 00h as a blank).
char32_t glyph(uint8_t byte);

// One character in UTF-8.
std::string utf8Of(char32_t c);

// Screen text to UTF-8: every byte as its glyph, except the control
// characters that act on a screen (07h, 08h, 09h, 0Ah, 0Dh), which pass.
std::string toUtf8Screen(std::string_view text);
// The same for one byte.
std::string_view screenUtf8(uint8_t byte);

// Names, arguments and environment: bytes below 80h are ASCII and pass,
// the others become their UTF-8 characters.
std::string toUtf8Name(std::string_view text);

// The way back from UTF-8: ASCII passes, the other characters become their
// code page 437 byte (the glyphs of 01h-1Fh and 7Fh included). Gives nothing
// for malformed UTF-8 or a character that code page 437 lacks.
std::optional<std::string> fromUtf8(std::string_view utf8);

// Whether the host locale's character set is UTF-8 (set up once, from the
// environment, on first use).
bool hostIsUtf8();

// Host text (the locale's encoding) to code page 437 and back. Where the
// locale's character set is UTF-8, and in the C locale, whose ASCII names no
// byte above 7Fh, host text is read and made as UTF-8 (Linux's own form of
// names); in another character set that iconv knows (ISO-8859-1, EUC-JP)
// it goes through that set; only where iconv knows none do its bytes pass
// unchanged. A character that code page 437 lacks, or a byte that is not of
// the host's set, becomes `replacement`.
std::string fromHost(std::string_view host, char replacement = '?');
// The host's form of a DOS name; nothing when the host's character set
// lacks one of its characters (such a name names no host file).
std::optional<std::string> hostName(std::string_view text);
// The same for arguments and the environment: a character that the host's
// set lacks becomes '?'.
std::string toHostName(std::string_view text);

// DOS's upper case of names and words, its table for code page 437 (the
// one mtools uses too): a-z to A-Z; the small letters that have a capital
// in the code page to it (ü Ü, é É, ä Ä, å Å, ç Ç, æ Æ, ö Ö, ñ Ñ); the
// other accented small letters to their plain capital, losing the accent
// (â à á to A, ê ë è to E, ï î ì í to I, ô ò ó to O, û ù ú to U, ÿ to Y).
// Every other byte stays. The drives match and make names by it.
char dosUpper(char c);

// a-z to A-Z, nothing else changes: the upper case of a program's own
// words (a drive letter, a mode letter, an answer).
inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether two names (or words) are the same to DOS: equal once both are in
// upper case.
inline bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (dosUpper(a[i]) != dosUpper(b[i])) return false;
  }
  return true;
}

}  // namespace cp437
