#include "http/render.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace latchkey::http {
namespace {

namespace json = boost::json;

constexpr char kHex[] = "0123456789abcdef";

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

std::string_view view(json::string_view s) {
  return {s.data(), s.size()};
}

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
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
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

// Writes a finite double in its shortest round-trip form: plain decimal for
// magnitudes in [1e-6, 1e21) and zero, exponent form (1e+21, 1.5e-7) otherwise.
void appendDouble(std::string& out, double d) {
  // The shortest digits come from the scientific form, "d.ddde±XX".
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, r.ptr - sci);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Drop the exponent's leading zero: 1e-07 becomes 1e-7.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.data(), n - 2);
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return;
  }
  // Lay the same digits out without an exponent, padding with zeros, so that
  // large integral values do not gain spurious exact-binary digits.
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t epos = s.find('e');
  int exp = 0;
  std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  char digits[24];
  std::size_t n = 0;
  for (std::size_t i = 0; i < epos; ++i) {
    if (s[i] != '.') digits[n++] = s[i];
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out.append(digits, n);
    out.append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  }
}

template <class T>
void appendInteger(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

class Encoder {
 public:
  Encoder(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  Outcome value(const json::value& v, std::size_t depth) {
    switch (v.kind()) {
      case json::kind::null:
        out_.append("null");
        return {};
      case json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        return {};
      case json::kind::int64:
        appendInteger(out_, v.get_int64());
        return {};
      case json::kind::uint64:
        appendInteger(out_, v.get_uint64());
        return {};
      case json::kind::double_:
        if (!std::isfinite(v.get_double())) {
          return InternalError{"json: unsupported value: NaN or infinite number"};
        }
        appendDouble(out_, v.get_double());
        return {};
      case json::kind::string:
        appendString(out_, view(v.get_string()));
        return {};
      case json::kind::array:
        return array(v.get_array(), depth + 1);
      case json::kind::object:
        return object(v.get_object(), depth + 1);
    }
    return InternalError{"json: unknown value kind"};
  }

 private:
  static Outcome tooDeep() { return InternalError{"json: value nested too deeply"}; }

  void newline(std::size_t depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  Outcome array(const json::array& a, std::size_t depth) {
    if (depth > kMaxEncodeDepth) return tooDeep();
    if (a.empty()) {
      out_.append("[]");
      return {};
    }
    out_.push_back('[');
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth);
      if (Outcome err = value(e, depth); err.failed()) return err;
    }
    newline(depth - 1);
    out_.push_back(']');
    return {};
  }

  Outcome member(const json::key_value_pair& kv, bool first, std::size_t depth) {
    if (!first) out_.push_back(',');
    newline(depth);
    appendString(out_, view(kv.key()));
    out_.append(pretty_ ? ": " : ":");
    return value(kv.value(), depth);
  }

  Outcome object(const json::object& o, std::size_t depth) {
    if (depth > kMaxEncodeDepth) return tooDeep();
    if (o.empty()) {
      out_.append("{}");
      return {};
    }
    out_.push_back('{');
    // Most objects the service renders are already in key order; sort only
    // when they are not.
    const auto before = [](const json::key_value_pair* x, const json::key_value_pair* y) {
      return view(x->key()) < view(y->key());
    };
    bool sorted = true;
    for (auto it = o.begin() + 1; it != o.end() && sorted; ++it) {
      sorted = !before(&*it, &*(it - 1));
    }
    if (sorted) {
      bool first = true;
      for (const json::key_value_pair& kv : o) {
        if (Outcome err = member(kv, first, depth); err.failed()) return err;
        first = false;
      }
    } else {
      std::vector<const json::key_value_pair*> order;
      order.reserve(o.size());
      for (const json::key_value_pair& kv : o) order.push_back(&kv);
      // std::string_view compares bytes as unsigned, which is byte order.
      std::stable_sort(order.begin(), order.end(), before);
      bool first = true;
      for (const json::key_value_pair* kv : order) {
        if (Outcome err = member(*kv, first, depth); err.failed()) return err;
        first = false;
      }
    }
    newline(depth - 1);
    out_.push_back('}');
    return {};
  }

  std::string& out_;
  bool pretty_;
};

}  // namespace

Outcome appendJson(std::string& out, const boost::json::value& v, bool pretty) {
  const std::size_t start = out.size();
  Outcome err = Encoder(out, pretty).value(v, 0);
  if (err.failed()) out.resize(start);
  return err;
}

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

Result<std::string> encodeJson(const boost::json::value& v, bool pretty) {
  std::string out;
  if (Outcome err = appendJson(out, v, pretty); err.failed()) return err;
  return out;
}

}  // namespace latchkey::http
