#include "http/render.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace latchkey::http {
namespace {

// For each ASCII byte: 0 when it is copied as is, else the letter of its short
// escape, or 'u' for a \u00XX escape.
constexpr std::array<char, 128> kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // Escaped so the text can be embedded in HTML without opening a tag or entity.
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// Bytes that appendString copies unchanged without looking further: printable
// ASCII other than the escaped characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x80; ++c) t[c] = kAsciiEscape[c] == 0;
  return t;
}();

// The number of plain bytes (kPlain) at the start of the n bytes at p.
std::size_t plainPrefix(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: answers are mostly token texts, all plain. A
  // signed compare puts the bytes of 0x80 and up below the blank, with the
  // control characters.
  // It pays: with the table loop alone callgrind counts 3.8% more instructions
  // per POST /login (29,176 against 28,111) and 2.8% more per POST /token.
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i special = _mm_cmplt_epi8(v, blank);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    if (const int mask = _mm_movemask_epi8(special))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    // Most text (every token) is plain ASCII: skip over it in one go.
    i += plainPrefix(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char esc = kAsciiEscape[c];
      if (esc == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (esc == 'u') {
        const char u[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(u, sizeof u);
      } else {
        const char e[] = {'\\', esc};
        out.append(e, sizeof e);
      }
      run = ++i;
      continue;
    }
    const DecodedRune d = decodeUtf8(s.substr(i));
    if (d.invalid) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out.append(s.data() + run, i - run);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      run = i += d.size;
    } else {
      i += d.size;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

}  // namespace

void appendStringObject(std::string& out, std::initializer_list<StringMember> members,
                        bool pretty) {
  if (members.size() == 0) {
    out.append("{}");
    return;
  }
  // Members are few: order them by key with an insertion sort of pointers.
  constexpr std::size_t kInline = 8;
  const StringMember* inlineOrder[kInline];
  std::vector<const StringMember*> spill;
  const StringMember** order = inlineOrder;
  if (members.size() > kInline) {
    spill.resize(members.size());
    order = spill.data();
  }
  std::size_t n = 0;
  for (const StringMember& m : members) {
    std::size_t i = n++;
    while (i > 0 && m.first < order[i - 1]->first) {
      order[i] = order[i - 1];
      --i;
    }
    order[i] = &m;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    if (pretty) out.append("\n  ");
    appendString(out, order[i]->first);
    out.append(pretty ? ": " : ":");
    appendString(out, order[i]->second);
  }
  if (pretty) out.push_back('\n');
  out.push_back('}');
}

}  // namespace latchkey::http
