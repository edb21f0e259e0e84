#include "http/render.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "http/ascii.hpp"
#include "http/utf8.hpp"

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

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < s.size()) {
    // Most text (every token) is plain ASCII: skip over it in a tight loop.
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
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
