#include "platform/cp437.h"

#include <iconv.h>
#include <langinfo.h>

#include <array>
#include <cerrno>
#include <clocale>
#include <mutex>
#include <unordered_map>

namespace cp437 {
namespace {

constexpr char32_t kGlyphs[256] = {
    // 00h-1Fh: the PC's pictures for the control characters
    U' ',
    U'☺',
    U'☻',
    U'♥',
    U'♦',
    U'♣',
    U'♠',
    U'•',
    U'◘',
    U'○',
    U'◙',
    U'♂',
    U'♀',
    U'♪',
    U'♫',
    U'☼',
    U'►',
    U'◄',
    U'↕',
    U'‼',
    U'¶',
    U'§',
    U'▬',
    U'↨',
    U'↑',
    U'↓',
    U'→',
    U'←',
    U'∟',
    U'↔',
    U'▲',
    U'▼',
    // 20h-7Fh: ASCII, with the house at 7Fh
    U' ',
    U'!',
    U'"',
    U'#',
    U'$',
    U'%',
    U'&',
    U'\'',
    U'(',
    U')',
    U'*',
    U'+',
    U',',
    U'-',
    U'.',
    U'/',
    U'0',
    U'1',
    U'2',
    U'3',
    U'4',
    U'5',
    U'6',
    U'7',
    U'8',
    U'9',
    U':',
    U';',
    U'<',
    U'=',
    U'>',
    U'?',
    U'@',
    U'A',
    U'B',
    U'C',
    U'D',
    U'E',
    U'F',
    U'G',
    U'H',
    U'I',
    U'J',
    U'K',
    U'L',
    U'M',
    U'N',
    U'O',
    U'P',
    U'Q',
    U'R',
    U'S',
    U'T',
    U'U',
    U'V',
    U'W',
    U'X',
    U'Y',
    U'Z',
    U'[',
    U'\\',
    U']',
    U'^',
    U'_',
    U'`',
    U'a',
    U'b',
    U'c',
    U'd',
    U'e',
    U'f',
    U'g',
    U'h',
    U'i',
    U'j',
    U'k',
    U'l',
    U'm',
    U'n',
    U'o',
    U'p',
    U'q',
    U'r',
    U's',
    U't',
    U'u',
    U'v',
    U'w',
    U'x',
    U'y',
    U'z',
    U'{',
    U'|',
    U'}',
    U'~',
    U'⌂',
    // 80h-FFh
    U'Ç',
    U'ü',
    U'é',
    U'â',
    U'ä',
    U'à',
    U'å',
    U'ç',
    U'ê',
    U'ë',
    U'è',
    U'ï',
    U'î',
    U'ì',
    U'Ä',
    U'Å',
    U'É',
    U'æ',
    U'Æ',
    U'ô',
    U'ö',
    U'ò',
    U'û',
    U'ù',
    U'ÿ',
    U'Ö',
    U'Ü',
    U'¢',
    U'£',
    U'¥',
    U'₧',
    U'ƒ',
    U'á',
    U'í',
    U'ó',
    U'ú',
    U'ñ',
    U'Ñ',
    U'ª',
    U'º',
    U'¿',
    U'⌐',
    U'¬',
    U'½',
    U'¼',
    U'¡',
    U'«',
    U'»',
    U'░',
    U'▒',
    U'▓',
    U'│',
    U'┤',
    U'╡',
    U'╢',
    U'╖',
    U'╕',
    U'╣',
    U'║',
    U'╗',
    U'╝',
    U'╜',
    U'╛',
    U'┐',
    U'└',
    U'┴',
    U'┬',
    U'├',
    U'─',
    U'┼',
    U'╞',
    U'╟',
    U'╚',
    U'╔',
    U'╩',
    U'╦',
    U'╠',
    U'═',
    U'╬',
    U'╧',
    U'╨',
    U'╤',
    U'╥',
    U'╙',
    U'╘',
    U'╒',
    U'╓',
    U'╫',
    U'╪',
    U'┘',
    U'┌',
    U'█',
    U'▄',
    U'▌',
    U'▐',
    U'▀',
    U'α',
    U'ß',
    U'Γ',
    U'π',
    U'Σ',
    U'σ',
    U'µ',
    U'τ',
    U'Φ',
    U'Θ',
    U'Ω',
    U'δ',
    U'∞',
    U'φ',
    U'ε',
    U'∩',
    U'≡',
    U'±',
    U'≥',
    U'≤',
    U'⌠',
    U'⌡',
    U'÷',
    U'≈',
    U'°',
    U'∙',
    U'·',
    U'√',
    U'ⁿ',
    U'²',
    U'■',
    U'\u00A0',
};

// One character's UTF-8 bytes.
struct Utf8Char {
  char bytes[4] = {};
  uint8_t length = 0;
  constexpr std::string_view view() const { return std::string_view(bytes, length); }
};

constexpr Utf8Char encode(char32_t c) {
  Utf8Char u;
  auto put = [&u](uint32_t byte) { u.bytes[u.length++] = static_cast<char>(byte); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
  return u;
}

// The UTF-8 bytes of every glyph, worked out when the program is built.
struct Tables {
  Utf8Char screen[256];
  Utf8Char name[256];
};

constexpr Tables kTables = [] {
  Tables t;
  for (int b = 0; b < 256; ++b) {
    bool passes = b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D;
    t.screen[b] = encode(passes ? static_cast<char32_t>(b) : kGlyphs[b]);
    t.name[b] = encode(b < 0x80 ? static_cast<char32_t>(b) : kGlyphs[b]);
  }
  return t;
}();

// The byte of each glyph, made when text first holds a character beyond
// ASCII.
const std::unordered_map<char32_t, uint8_t>& bytesOfGlyphs() {
  static const auto back = [] {
    std::unordered_map<char32_t, uint8_t> table;
    for (int b = 0xFF; b >= 1; --b) table[kGlyphs[b]] = static_cast<uint8_t>(b);
    table[0xA0] = 0xFF;  // no-break space
    return table;
  }();
  return back;
}

bool asciiOnly(std::string_view text) {
  for (char c : text)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

// Decodes one UTF-8 character at text[i]; gives its length, or 0 when it is
// malformed.
size_t decodeUtf8(std::string_view text, size_t i, char32_t& c) {
  auto b = static_cast<uint8_t>(text[i]);
  size_t length;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    c = b & 0x1F;
    length = 2;
  } else if ((b & 0xF0) == 0xE0) {
    c = b & 0x0F;
    length = 3;
  } else if ((b & 0xF8) == 0xF0) {
    c = b & 0x07;
    length = 4;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = c << 6 | (next & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// UTF-8 to code page 437: ASCII passes, other characters become their
// byte. Malformed bytes and characters that code page 437 lacks become
// `replacement`, or make the whole text nothing without one.
std::optional<std::string> decode(std::string_view utf8, std::optional<char> replacement) {
  const auto& back = bytesOfGlyphs();
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t c;
    size_t length = decodeUtf8(utf8, i, c);
    if (length == 0) {
      if (!replacement) return std::nullopt;
      out += *replacement;
      ++i;
      continue;
    }
    i += length;
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    auto found = back.find(c);
    if (found != back.end()) {
      out += static_cast<char>(found->second);
    } else if (replacement) {
      out += *replacement;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string utf8Of(char32_t c) { return std::string(encode(c).view()); }

char32_t glyph(uint8_t byte) { return kGlyphs[byte]; }

std::string_view screenUtf8(uint8_t byte) { return kTables.screen[byte].view(); }

std::string toUtf8Screen(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) out += kTables.screen[static_cast<uint8_t>(c)].view();
  return out;
}

std::string toUtf8Name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += kTables.name[static_cast<uint8_t>(c)].view();
  return out;
}

std::optional<std::string> fromUtf8(std::string_view utf8) { return decode(utf8, std::nullopt); }

namespace {

// The character set the locale of the environment names, asked once
// without changing the process's own locale for anything else.
const std::string& hostCodeset() {
  static const std::string codeset = [] {
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return std::string("ANSI_X3.4-1968");
    std::string name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return name;
  }();
  return codeset;
}

// How host names, arguments and the environment are written, by the
// locale's character set:
// - UTF-8 in a UTF-8 locale, and in the C locale, whose ASCII has no byte
//   above 7Fh to name, so those bytes are read as Linux writes its names.
//   (Read there as code page 437 bytes, the upper case of a UTF-8 name
//   would be another name: ä, C3h A4h, would become å, C3h A5h.)
// - In another character set that iconv knows (ISO-8859-1, EUC-JP), each
//   character in that set's form, converted through UTF-8.
// - Otherwise as bytes that pass unchanged.
struct HostCharset {
  enum Form { Utf8, Recoded, Bytes } form = Bytes;
  iconv_t toUtf8 = reinterpret_cast<iconv_t>(-1);  // from the host's set
  // The host's form of each code page 437 character (its glyph), empty
  // where the host's set has none.
  std::array<std::string, 256> hostOf;
};

// Converts `text` by `cd`; a byte that does not convert becomes
// `replacement`.
std::string recode(iconv_t cd, std::string_view text, char replacement) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buffer[1024];
  for (;;) {
    char* to = buffer;
    size_t toLeft = sizeof buffer;
    size_t done = inLeft > 0 ? iconv(cd, &in, &inLeft, &to, &toLeft) : iconv(cd, nullptr, nullptr, &to, &toLeft);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (done == static_cast<size_t>(-1) && errno == E2BIG) continue;
    if (done == static_cast<size_t>(-1) && inLeft > 0) {
      out += replacement;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (inLeft == 0 && done != static_cast<size_t>(-1)) return out;
  }
}

const HostCharset& hostCharset() {
  static const HostCharset charset = [] {
    HostCharset c;
    const std::string& codeset = hostCodeset();
    if (hostIsUtf8() || codeset == "ANSI_X3.4-1968" || codeset == "ASCII" || codeset == "US-ASCII") {
      c.form = HostCharset::Utf8;
      return c;
    }
    iconv_t fromUtf8 = iconv_open(codeset.c_str(), "UTF-8");
    c.toUtf8 = iconv_open("UTF-8", codeset.c_str());
    if (fromUtf8 == reinterpret_cast<iconv_t>(-1) || c.toUtf8 == reinterpret_cast<iconv_t>(-1)) {
      if (fromUtf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(fromUtf8);
      if (c.toUtf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(c.toUtf8);
      return c;
    }
    c.form = HostCharset::Recoded;
    for (int b = 0; b < 256; ++b) {
      std::string glyph(kTables.name[b].view());
      std::string host = recode(fromUtf8, glyph, '\0');
      if (host.find('\0') == std::string::npos || b == 0) c.hostOf[b] = host;
    }
    iconv_close(fromUtf8);
    return c;
  }();
  return charset;
}

// The host's form of code page 437 text in the Recoded form; nothing when
// the host's set lacks one of its characters.
std::optional<std::string> recodedName(std::string_view text) {
  const HostCharset& c = hostCharset();
  std::string out;
  for (char ch : text) {
    const std::string& host = c.hostOf[static_cast<uint8_t>(ch)];
    if (host.empty() && ch != '\0') return std::nullopt;
    out += host;
  }
  return out;
}

// DOS's upper-case table of code page 437 for the bytes 80h-FFh.
constexpr std::array<uint8_t, 128> kUpperHalf = [] {
  std::array<uint8_t, 128> table{};
  for (int b = 0; b < 128; ++b) table[b] = static_cast<uint8_t>(0x80 + b);
  auto set = [&](uint8_t small, uint8_t capital) { table[small - 0x80] = capital; };
  set(0x81, 0x9A);                                         // ü Ü
  set(0x82, 0x90);                                         // é É
  set(0x84, 0x8E);                                         // ä Ä
  set(0x86, 0x8F);                                         // å Å
  set(0x87, 0x80);                                         // ç Ç
  set(0x91, 0x92);                                         // æ Æ
  set(0x94, 0x99);                                         // ö Ö
  set(0xA4, 0xA5);                                         // ñ Ñ
  for (uint8_t b : {0x83, 0x85, 0xA0}) set(b, 'A');        // â à á
  for (uint8_t b : {0x88, 0x89, 0x8A}) set(b, 'E');        // ê ë è
  for (uint8_t b : {0x8B, 0x8C, 0x8D, 0xA1}) set(b, 'I');  // ï î ì í
  for (uint8_t b : {0x93, 0x95, 0xA2}) set(b, 'O');        // ô ò ó
  for (uint8_t b : {0x96, 0x97, 0xA3}) set(b, 'U');        // û ù ú
  set(0x98, 'Y');                                          // ÿ
  return table;
}();

}  // namespace

bool hostIsUtf8() {
  static const bool utf8 = hostCodeset() == "UTF-8" || hostCodeset() == "utf8";
  return utf8;
}

std::string fromHost(std::string_view host, char replacement) {
  // ASCII is the same in every form (and needs no look at the locale).
  if (asciiOnly(host)) return std::string(host);
  const HostCharset& c = hostCharset();
  switch (c.form) {
    case HostCharset::Utf8: return *decode(host, replacement);
    case HostCharset::Recoded: return *decode(recode(c.toUtf8, host, replacement), replacement);
    case HostCharset::Bytes: break;
  }
  return std::string(host);
}

std::optional<std::string> hostName(std::string_view text) {
  if (asciiOnly(text)) return std::string(text);
  switch (hostCharset().form) {
    case HostCharset::Utf8: return toUtf8Name(text);
    case HostCharset::Recoded: return recodedName(text);
    case HostCharset::Bytes: break;
  }
  return std::string(text);
}

std::string toHostName(std::string_view text) {
  if (asciiOnly(text)) return std::string(text);
  if (hostCharset().form != HostCharset::Recoded) return *hostName(text);
  std::string out;
  for (char ch : text) out += recodedName(std::string_view(&ch, 1)).value_or("?");
  return out;
}

char dosUpper(char c) {
  auto b = static_cast<uint8_t>(c);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 'a' + 'A');
  return b < 0x80 ? c : static_cast<char>(kUpperHalf[b - 0x80]);
}

}  // namespace cp437
