#include "http/bind.hpp"

#include <expat.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <climits>
#include <cstdint>
#include <utility>

#include "http/utf8.hpp"

namespace latchkey::http {
namespace {

namespace json = boost::json;

char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to 's'
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to 'k'

// Whether the UTF-8 text `key` equals the ASCII text `name` under Unicode
// simple case folding. The only non-ASCII characters whose fold orbit holds an
// ASCII letter are U+017F and U+212A, so every other non-ASCII byte (invalid
// UTF-8 included) is a mismatch.
bool equalFoldAscii(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char c : name) {
    if (i >= key.size()) return false;
    const auto k = static_cast<unsigned char>(key[i]);
    if (k < 0x80) {
      if (toLowerAscii(static_cast<char>(k)) != toLowerAscii(c)) return false;
      ++i;
    } else if (toLowerAscii(c) == 's' && key.substr(i, kLongS.size()) == kLongS) {
      i += kLongS.size();
    } else if (toLowerAscii(c) == 'k' && key.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The longest UTF-8 spelling of a key that can fold to `name`: keys longer
// than this are not held while they are read.
std::size_t maxFoldedKeySize(std::string_view name) {
  std::size_t n = 0;
  for (char c : name) {
    const char l = toLowerAscii(c);
    n += l == 's' ? kLongS.size() : l == 'k' ? kKelvin.size() : 1;
  }
  return n;
}

// Replaces each byte of `s` that is not part of well-formed UTF-8 with U+FFFD.
std::string replaceInvalidUtf8(std::string s) {
  std::string out;
  bool replaced = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeUtf8(std::string_view(s).substr(i));
    if (d.invalid) {
      if (!replaced) out.assign(s, 0, i);
      replaced = true;
      out += "\xEF\xBF\xBD";
    } else if (replaced) {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return replaced ? out : s;
}

// Parser events for JsonMemberBinder. It keeps only the key being read (while
// it is short enough to qualify), the qualifying string being read, and the
// latest qualifying string completed.
class MemberHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit MemberHandler(std::string_view name) : name_(name), maxKey_(maxFoldedKeySize(name)) {}

  bool rootIsObject() const { return rootIsObject_; }
  const std::optional<std::string>& latest() const { return latest_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) rootIsObject_ = true;
    return beginContainer();
  }
  bool on_object_end(std::size_t, json::error_code&) { return endContainer(); }
  bool on_array_begin(json::error_code&) { return beginContainer(); }
  bool on_array_end(std::size_t, json::error_code&) { return endContainer(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    qualifying_ = depth_ == 1 && !keyTooLong_ && equalFoldAscii(key_, name_);
    key_.clear();
    keyTooLong_ = false;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    return appendCandidate(s, ec);
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (!appendCandidate(s, ec)) return false;
    if (qualifying_) {
      latest_ = replaceInvalidUtf8(std::move(candidate_));
      candidate_.clear();
    }
    qualifying_ = false;
    return true;
  }

  // Non-string values: a qualifying member of any of these types is skipped.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return skipValue(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return skipValue(); }
  bool on_double(double, json::string_view, json::error_code&) { return skipValue(); }
  bool on_bool(bool, json::error_code&) { return skipValue(); }
  bool on_null(json::error_code&) { return skipValue(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool beginContainer() {
    qualifying_ = false;
    ++depth_;
    return true;
  }
  bool endContainer() {
    --depth_;
    return true;
  }
  bool skipValue() {
    qualifying_ = false;
    return true;
  }

  void appendKey(json::string_view s) {
    if (depth_ != 1 || keyTooLong_) return;
    if (key_.size() + s.size() > maxKey_) {
      keyTooLong_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }

  bool appendCandidate(json::string_view s, json::error_code& ec) {
    if (!qualifying_) return true;
    if (candidate_.size() + s.size() > kMaxBoundValueSize) {
      ec = json::error::string_too_large;
      return false;
    }
    candidate_.append(s.data(), s.size());
    return true;
  }

  std::string name_;
  std::size_t maxKey_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  std::string key_;
  bool keyTooLong_ = false;
  // The value about to be read belongs to a qualifying member of the outer object.
  bool qualifying_ = false;
  std::string candidate_;
  std::optional<std::string> latest_;
};

json::parse_options jsonOptions() {
  json::parse_options opt;
  opt.max_depth = kMaxBindDepth;
  // Raw bytes pass through; the bound value is repaired when it completes.
  opt.allow_invalid_utf8 = true;
  return opt;
}

}  // namespace

struct JsonMemberBinder::Impl {
  explicit Impl(std::string_view name) : parser(jsonOptions(), name) {}
  json::basic_parser<MemberHandler> parser;
};

JsonMemberBinder::JsonMemberBinder(std::string_view name) : impl_(std::make_unique<Impl>(name)) {}
JsonMemberBinder::~JsonMemberBinder() = default;
JsonMemberBinder::JsonMemberBinder(JsonMemberBinder&&) noexcept = default;
JsonMemberBinder& JsonMemberBinder::operator=(JsonMemberBinder&&) noexcept = default;

BindState JsonMemberBinder::feed(std::string_view chunk) {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  json::error_code ec;
  impl_->parser.write_some(true, chunk.data(), chunk.size(), ec);
  if (ec) {
    state_ = BindState::Failed;
  } else if (impl_->parser.done()) {
    state_ = BindState::Done;
  }
  return state_;
}

BindState JsonMemberBinder::finish() {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  json::error_code ec;
  impl_->parser.write_some(false, nullptr, 0, ec);
  state_ = !ec && impl_->parser.done() ? BindState::Done : BindState::Failed;
  return state_;
}

std::optional<std::string> JsonMemberBinder::value() const {
  if (!impl_ || state_ != BindState::Done) return std::nullopt;
  const MemberHandler& h = impl_->parser.handler();
  if (!h.rootIsObject()) return std::nullopt;
  return h.latest();
}

namespace {

static_assert(sizeof(XML_Char) == 1, "expat must be built for UTF-8 names and text");

// Joins a namespace URI and a local name in the names that expat reports. It
// cannot occur in a local name, so the local name is what follows the last one.
constexpr XML_Char kNsSeparator = '|';

std::string_view localNameOf(const XML_Char* name) {
  std::string_view n(name);
  const std::size_t sep = n.rfind(kNsSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

struct XmlElementBinder::Impl {
  explicit Impl(std::string_view localName) : name(localName) {
    parser.reset(XML_ParserCreateNS(nullptr, kNsSeparator));
    if (!parser) return;
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &Impl::onStart, &Impl::onEnd);
    XML_SetCharacterDataHandler(parser.get(), &Impl::onText);
  }

  static void onStart(void* data, const XML_Char* elementName, const XML_Char**) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    ++self->depth;
    if (self->depth == 2 && localNameOf(elementName) == self->name) {
      self->capturing = true;
      self->text.clear();
    }
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    if (self->depth == 2 && self->capturing) {
      self->value = std::move(self->text);
      self->text.clear();
      self->capturing = false;
    }
    if (self->depth == 1) {
      self->rootEnded = true;
      self->stop();
    }
    --self->depth;
  }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped || !self->capturing || self->depth != 2) return;
    const auto n = static_cast<std::size_t>(len);
    if (self->text.size() + n > kMaxBoundValueSize) {
      self->tooLong = true;
      self->stop();
      return;
    }
    self->text.append(s, n);
  }

  // Stops expat at once, even with bytes of the current chunk left, and
  // ignores the callbacks it still makes while unwinding.
  void stop() {
    stopped = true;
    XML_StopParser(parser.get(), XML_FALSE);
  }

  // Passes bytes to expat; returns the state they leave the binder in.
  BindState parse(std::string_view bytes, bool final) {
    do {
      const std::size_t n = std::min<std::size_t>(bytes.size(), INT_MAX);
      const bool last = n == bytes.size();
      const XML_Status status =
          XML_Parse(parser.get(), bytes.data(), static_cast<int>(n), final && last);
      parsed += n;
      bytes.remove_prefix(n);
      if (tooLong) {
        value.reset();
        return BindState::Failed;
      }
      if (rootEnded) return BindState::Done;
      if (status != XML_STATUS_OK) return BindState::Failed;
    } while (!bytes.empty());
    // A final parse that succeeds has seen the first element end.
    return final ? BindState::Failed : BindState::More;
  }

  std::string name;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser;
  // Bytes held back from expat, and the count already passed to it (below).
  std::string pending;
  std::size_t parsed = 0;
  std::size_t depth = 0;
  bool capturing = false;
  bool stopped = false;
  bool rootEnded = false;
  bool tooLong = false;
  std::string text;
  std::optional<std::string> value;
};

XmlElementBinder::XmlElementBinder(std::string_view localName)
    : impl_(std::make_unique<Impl>(localName)) {
  if (!impl_->parser) state_ = BindState::Failed;
}
XmlElementBinder::~XmlElementBinder() = default;
XmlElementBinder::XmlElementBinder(XmlElementBinder&&) noexcept = default;
XmlElementBinder& XmlElementBinder::operator=(XmlElementBinder&&) noexcept = default;

// Expat rescans an unfinished token (a long tag, attribute or comment) from
// its start on every call, so feeding it many small chunks costs quadratic
// time. Bytes are therefore held back until they amount to half of what expat
// has already seen: the number of calls grows logarithmically with the body,
// and the total work stays linear.
BindState XmlElementBinder::feed(std::string_view chunk) {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  Impl& im = *impl_;
  if (im.pending.empty() && chunk.size() * 2 >= im.parsed) {
    state_ = im.parse(chunk, false);
    return state_;
  }
  im.pending.append(chunk);
  if (im.pending.size() * 2 < im.parsed) return state_;
  const std::string bytes = std::exchange(im.pending, {});
  state_ = im.parse(bytes, false);
  return state_;
}

BindState XmlElementBinder::finish() {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  const std::string bytes = std::exchange(impl_->pending, {});
  state_ = impl_->parse(bytes, true);
  return state_;
}

std::optional<std::string> XmlElementBinder::value() const {
  if (!impl_) return std::nullopt;
  return impl_->value;
}

}  // namespace latchkey::http
