#include "http/bind.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http/casefold.hpp"
#include "http/json.hpp"

namespace latchkey::http {
namespace {

// What JsonMemberBinder keeps of the body: the name being read (while it is
// short enough to qualify), the qualifying string being read, and the latest
// qualifying string completed; each bounded, whatever else the body holds.
class MemberEvents final : public JsonEvents {
 public:
  explicit MemberEvents(std::string_view name)
      : name_(name), maxKey_(maxCaselessSize(name, CaseRule::SimpleFolding)) {}

  bool rootIsObject() const { return rootIsObject_; }
  const std::optional<std::string>& latest() const { return latest_; }

  bool objectBegin() override {
    if (depth_ == 0) rootIsObject_ = true;
    return beginContainer();
  }
  bool arrayBegin() override { return beginContainer(); }
  bool objectEnd() override { return endContainer(); }
  bool arrayEnd() override { return endContainer(); }

  bool keyPart(std::string_view part, bool last) override {
    if (depth_ == 1 && !keyTooLong_) {
      if (key_.size() + part.size() > maxKey_) {
        keyTooLong_ = true;
        key_.clear();
      } else {
        key_.append(part);
      }
    }
    if (last) {
      qualifying_ = depth_ == 1 && !keyTooLong_ && equalFoldAscii(key_, name_);
      key_.clear();
      keyTooLong_ = false;
    }
    return true;
  }

  bool stringPart(std::string_view part, bool last) override {
    if (!qualifying_) return true;
    if (candidate_.size() + part.size() > kMaxBoundValueSize) return false;
    candidate_.append(part);
    if (last) {
      latest_ = std::move(candidate_);
      candidate_.clear();
      qualifying_ = false;
    }
    return true;
  }

  // Non-string values: a qualifying member of any of these types is skipped,
  // and a number's text is not kept.
  bool numberPart(std::string_view, bool last) override { return !last || skipValue(); }
  bool boolean(bool) override { return skipValue(); }
  bool null() override { return skipValue(); }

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

BindState bindStateOf(JsonReader::Status s) {
  switch (s) {
    case JsonReader::Status::More:
      return BindState::More;
    case JsonReader::Status::Done:
      return BindState::Done;
    case JsonReader::Status::Failed:
      break;
  }
  return BindState::Failed;
}

}  // namespace

struct JsonMemberBinder::Impl {
  explicit Impl(std::string_view name) : events(name), reader(events, kMaxBindDepth) {}
  MemberEvents events;
  JsonReader reader;
};

JsonMemberBinder::JsonMemberBinder(std::string_view name) : impl_(std::make_unique<Impl>(name)) {}
JsonMemberBinder::~JsonMemberBinder() = default;
JsonMemberBinder::JsonMemberBinder(JsonMemberBinder&&) noexcept = default;
JsonMemberBinder& JsonMemberBinder::operator=(JsonMemberBinder&&) noexcept = default;

BindState JsonMemberBinder::feed(std::string_view chunk) {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  state_ = bindStateOf(impl_->reader.feed(chunk));
  return state_;
}

BindState JsonMemberBinder::finish() {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  state_ = bindStateOf(impl_->reader.finish());
  return state_;
}

std::optional<std::string> JsonMemberBinder::value() const {
  if (!impl_ || state_ != BindState::Done) return std::nullopt;
  const MemberEvents& e = impl_->events;
  if (!e.rootIsObject()) return std::nullopt;
  return e.latest();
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

// Passes an XML document's prolog on to expat with its document type
// declaration cut down to `<!DOCTYPE name>`: the external identifier and the
// internal subset are dropped unread. Expat thus never learns of an entity or
// attribute-list declaration, so a reference to any entity but the five
// predefined ones is a syntax error, and no declaration costs more than the
// scan that skips it. Everything from the first element on is passed through
// unchanged.
//
// The scan reads characters in the encoding that expat detects from the first
// bytes (UTF-16 in either byte order, or an 8-bit encoding that is ASCII
// where markup is concerned; a declared encoding cannot change the width). It
// only looks for the ends of prolog items; expat checks what is passed on.
class PrologFilter {
 public:
  // Scans `in`, appending the bytes expat is to read to `out`. Returns how many
  // bytes of `in` it took: once passing(), the rest goes to expat as it is.
  std::size_t scan(std::string_view in, std::string& out) {
    std::size_t i = 0;
    while (i < in.size() && state_ != State::Passing && state_ != State::Failed) {
      if (state_ == State::Start) {
        held_.push_back(in[i++]);
        detectEncoding(out);
        continue;
      }
      char unit[2];
      std::size_t size = width_;
      if (width_ == 1) {
        unit[0] = in[i++];
      } else if (partial_) {
        unit[0] = *partial_;
        unit[1] = in[i++];
        partial_.reset();
      } else if (i + 1 < in.size()) {
        unit[0] = in[i];
        unit[1] = in[i + 1];
        i += 2;
      } else {
        partial_ = in[i++];
        break;
      }
      step(std::string_view(unit, size), out);
    }
    return i;
  }

  bool passing() const { return state_ == State::Passing; }
  bool failed() const { return state_ == State::Failed; }

 private:
  enum class State {
    Start,            // the first bytes, which tell the encoding
    Misc,             // between prolog items
    Open,             // after "<"
    OpenBang,         // after "<!"
    Keyword,          // matching the rest of "<!--" or "<!DOCTYPE"
    Comment,          // inside a comment
    Pi,               // inside a processing instruction or the XML declaration
    DoctypeSpace,     // after "<!DOCTYPE": the blank before the name
    DoctypeName,      // the name, passed on
    ExternalWord,     // after the name: "SYSTEM", "PUBLIC", "[" or ">"
    ExternalKeyword,  // matching the rest of "SYSTEM" or "PUBLIC"
    LiteralSpace,     // the blank before a quoted identifier
    Literal,          // inside a quoted identifier
    AfterExternal,    // after the identifiers: "[" or ">"
    Subset,           // inside the internal subset, between declarations
    SubsetOpen,       // after "<" there
    SubsetOpenBang,   // after "<!" there
    SubsetDash,       // after "<!-" there
    SubsetComment,    // a comment there
    SubsetPi,         // a processing instruction there
    SubsetDecl,       // a markup declaration, quoted literals inside
    PeReference,      // "%name;"
    AfterSubset,      // after "]": ">"
    Passing,          // from the first element on
    Failed,
  };

  static bool isBlank(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // Picks the width and byte order from the first bytes as expat does: a byte
  // order mark, or a zero byte among the first two, means UTF-16; the bytes
  // read so far are then scanned as characters.
  void detectEncoding(std::string& out) {
    if (held_.size() < 2) return;
    const auto b = [this](std::size_t k) { return static_cast<unsigned char>(held_[k]); };
    if (b(0) == 0xEF && b(1) == 0xBB && held_.size() < 3) return;
    std::size_t bom = 0;
    if (b(0) == 0xFE && b(1) == 0xFF) {
      width_ = 2, bigEndian_ = true, bom = 2;
    } else if (b(0) == 0xFF && b(1) == 0xFE) {
      width_ = 2, bigEndian_ = false, bom = 2;
    } else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
      bom = 3;
    } else if (b(0) == 0) {
      width_ = 2, bigEndian_ = true;
    } else if (b(1) == 0) {
      width_ = 2, bigEndian_ = false;
    }
    const std::string bytes = std::exchange(held_, {});
    out.append(bytes, 0, bom);
    state_ = State::Misc;
    const std::string_view rest = std::string_view(bytes).substr(bom);
    // What the prolog scan leaves once it passes goes to expat as it is.
    out.append(rest.substr(scan(rest, out)));
  }

  char32_t decode(std::string_view unit) const {
    const auto b0 = static_cast<unsigned char>(unit[0]);
    if (width_ == 1) return b0;
    const auto b1 = static_cast<unsigned char>(unit[1]);
    return bigEndian_ ? (char32_t{b0} << 8 | b1) : (char32_t{b1} << 8 | b0);
  }

  // Appends the character `c` (ASCII) in the document's encoding.
  void emit(char c, std::string& out) const {
    if (width_ == 1) {
      out.push_back(c);
    } else if (bigEndian_) {
      out.push_back('\0');
      out.push_back(c);
    } else {
      out.push_back(c);
      out.push_back('\0');
    }
  }

  // Matches the next character of keyword_; on the last one goes to `then`.
  void matchKeyword(char32_t c, State then, State otherwise) {
    if (c != static_cast<unsigned char>(keyword_[matched_])) {
      state_ = otherwise;
      return;
    }
    if (++matched_ == keyword_.size()) state_ = then;
  }

  void startKeyword(std::string_view rest, State state) {
    keyword_ = rest;
    matched_ = 0;
    state_ = state;
  }

  void endDoctype(std::string& out) {
    emit('>', out);
    seenDoctype_ = true;
    state_ = State::Misc;
  }

  void step(std::string_view unit, std::string& out) {
    const char32_t c = decode(unit);
    switch (state_) {
      case State::Misc:
        if (c == '<') {
          held_.assign(unit);
          state_ = State::Open;
        } else {
          out.append(unit);
          // Anything else ends the prolog; expat rejects what is not an element.
          if (!isBlank(c)) state_ = State::Passing;
        }
        return;
      case State::Open:
        held_.append(unit);
        if (c == '!') {
          state_ = State::OpenBang;
          return;
        }
        out.append(std::exchange(held_, {}));
        state_ = c == '?' ? State::Pi : State::Passing;
        dashes_ = 0;
        return;
      case State::OpenBang:
        held_.append(unit);
        if (c == '-') {
          startKeyword("-", State::Keyword);
          isDoctype_ = false;
        } else if (c == 'D') {
          startKeyword("OCTYPE", State::Keyword);
          isDoctype_ = true;
        } else {
          out.append(std::exchange(held_, {}));
          state_ = State::Passing;
        }
        return;
      case State::Keyword:
        held_.append(unit);
        matchKeyword(c, isDoctype_ ? State::DoctypeSpace : State::Comment, State::Passing);
        if (state_ == State::DoctypeSpace && seenDoctype_) {
          state_ = State::Failed;
          return;
        }
        if (state_ != State::Keyword) out.append(std::exchange(held_, {}));
        dashes_ = 0;
        return;
      case State::Comment:
        out.append(unit);
        if (c == '>' && dashes_ >= 2) state_ = State::Misc;
        dashes_ = c == '-' ? dashes_ + 1 : 0;
        return;
      case State::Pi:
        out.append(unit);
        if (c == '>' && dashes_ == 1) state_ = State::Misc;
        dashes_ = c == '?' ? 1 : 0;  // counts a '?' just before
        return;
      case State::DoctypeSpace:
        if (!isBlank(c)) {
          state_ = State::Failed;
          return;
        }
        out.append(unit);
        nameLength_ = 0;
        state_ = State::DoctypeName;
        return;
      case State::DoctypeName:
        if (isBlank(c) && nameLength_ == 0) {
          out.append(unit);
        } else if (c == '>' || c == '[' || isBlank(c)) {
          if (nameLength_ == 0) {
            state_ = State::Failed;
          } else if (c == '>') {
            endDoctype(out);
          } else {
            state_ = c == '[' ? State::Subset : State::ExternalWord;
          }
        } else {
          out.append(unit);
          ++nameLength_;
        }
        return;
      case State::ExternalWord:
        if (isBlank(c)) return;
        if (c == 'S' && !externalSeen_) {
          startKeyword("YSTEM", State::ExternalKeyword);
          literals_ = 1;
        } else if (c == 'P' && !externalSeen_) {
          startKeyword("UBLIC", State::ExternalKeyword);
          literals_ = 2;
        } else if (c == '[') {
          state_ = State::Subset;
        } else if (c == '>') {
          endDoctype(out);
        } else {
          state_ = State::Failed;
        }
        return;
      case State::ExternalKeyword:
        matchKeyword(c, State::LiteralSpace, State::Failed);
        blankSeen_ = false;
        return;
      case State::LiteralSpace:
        if (isBlank(c)) {
          blankSeen_ = true;
        } else if ((c == '"' || c == '\'') && blankSeen_) {
          quote_ = c;
          state_ = State::Literal;
        } else {
          state_ = State::Failed;
        }
        return;
      case State::Literal:
        if (c != quote_) return;
        externalSeen_ = true;
        blankSeen_ = false;
        state_ = --literals_ > 0 ? State::LiteralSpace : State::AfterExternal;
        return;
      case State::AfterExternal:
        if (isBlank(c)) {
          blankSeen_ = true;
        } else if (c == '[' || c == '>') {
          state_ = State::ExternalWord;
          step(unit, out);
        } else {
          state_ = State::Failed;
        }
        return;
      case State::Subset:
        if (isBlank(c)) return;
        if (c == ']') {
          state_ = State::AfterSubset;
        } else if (c == '<') {
          state_ = State::SubsetOpen;
        } else if (c == '%') {
          nameLength_ = 0;
          state_ = State::PeReference;
        } else {
          state_ = State::Failed;
        }
        return;
      case State::SubsetOpen:
        dashes_ = 0;
        state_ = c == '?' ? State::SubsetPi : c == '!' ? State::SubsetOpenBang : State::Failed;
        return;
      case State::SubsetOpenBang:
        quote_ = 0;
        if (c == '-') {
          state_ = State::SubsetDash;
          return;
        }
        state_ = State::SubsetDecl;
        step(unit, out);
        return;
      case State::SubsetDash:
        dashes_ = 0;
        state_ = c == '-' ? State::SubsetComment : State::Failed;
        return;
      case State::SubsetComment:
        if (c == '>' && dashes_ >= 2) state_ = State::Subset;
        dashes_ = c == '-' ? dashes_ + 1 : 0;
        return;
      case State::SubsetPi:
        if (c == '>' && dashes_ == 1) state_ = State::Subset;
        dashes_ = c == '?' ? 1 : 0;
        return;
      case State::SubsetDecl:
        if (quote_ != 0) {
          if (c == quote_) quote_ = 0;
        } else if (c == '"' || c == '\'') {
          quote_ = c;
        } else if (c == '>') {
          state_ = State::Subset;
        }
        return;
      case State::PeReference:
        if (c == ';' && nameLength_ > 0) {
          state_ = State::Subset;
        } else if (isBlank(c) || c == ';' || c == '<' || c == '>' || c == '%' || c == ']') {
          state_ = State::Failed;
        } else {
          ++nameLength_;
        }
        return;
      case State::AfterSubset:
        if (isBlank(c)) return;
        if (c == '>') {
          endDoctype(out);
        } else {
          state_ = State::Failed;
        }
        return;
      case State::Start:
      case State::Passing:
      case State::Failed:
        return;
    }
  }

  State state_ = State::Start;
  std::size_t width_ = 1;
  bool bigEndian_ = false;
  std::optional<char> partial_;  // the first byte of a two-byte character
  std::string held_;             // bytes of "<", "<!" or a keyword not yet decided on
  std::string_view keyword_;
  std::size_t matched_ = 0;
  bool isDoctype_ = false;
  bool seenDoctype_ = false;
  bool externalSeen_ = false;
  bool blankSeen_ = false;
  std::size_t literals_ = 0;
  std::size_t nameLength_ = 0;
  std::size_t dashes_ = 0;
  char32_t quote_ = 0;
};

// The most bytes passed to expat in one call (see XmlElementBinder::Impl::push).
constexpr std::size_t kXmlPiece = 128 * 1024;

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
    XML_SetStartDoctypeDeclHandler(parser.get(), &Impl::onDoctype);
    XML_SetStartNamespaceDeclHandler(parser.get(), &Impl::onNamespace);
    XML_SetCommentHandler(parser.get(), &Impl::onComment);
    XML_SetProcessingInstructionHandler(parser.get(), &Impl::onInstruction);
  }

  // The prolog filter leaves expat a bare `<!DOCTYPE name>`; anything more
  // would mean declarations reach it, and the document is refused instead.
  static void onDoctype(void* data, const XML_Char*, const XML_Char* systemId,
                        const XML_Char* publicId, int hasInternalSubset) {
    auto* self = static_cast<Impl*>(data);
    if (systemId || publicId || hasInternalSubset) self->stop();
  }

  static void onStart(void* data, const XML_Char* elementName, const XML_Char** attributes) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    self->checkMarkup();
    self->countName(elementName);
    for (const XML_Char** a = attributes; *a != nullptr; a += 2) self->countName(*a);
    if (++self->depth > kMaxXmlDepth) self->exceed();
    if (self->stopped) return;
    if (self->depth == 2 && localNameOf(elementName) == self->name) {
      self->capturing = true;
      self->text.clear();
    }
  }

  static void onNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    self->countName(prefix != nullptr ? prefix : "", uri != nullptr ? uri : "");
  }

  static void onComment(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (!self->stopped) self->checkMarkup();
  }

  static void onInstruction(void* data, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (!self->stopped) self->checkMarkup();
  }

  // Refuses the tag, comment or instruction being reported if it is longer
  // than kMaxXmlMarkupSize, wherever the chunks of the body were cut.
  void checkMarkup() {
    const int n = XML_GetCurrentByteCount(parser.get());
    if (n > 0 && static_cast<std::size_t>(n) > kMaxXmlMarkupSize) exceed();
  }

  // Counts a name that expat keeps; past the bounds the body is refused.
  void countName(std::string_view n, std::string_view more = {}) {
    ++names;
    nameBytes += n.size() + more.size();
    if (names > kMaxXmlNames || nameBytes > kMaxXmlNameBytes) exceed();
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->stopped) return;
    self->checkMarkup();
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
      self->exceed();
      return;
    }
    self->text.append(s, n);
  }

  // Stops the reading at a bound: nothing is bound then.
  void exceed() {
    overLimit = true;
    stop();
  }

  // Stops expat at once, even with bytes of the current chunk left, and
  // ignores the callbacks it still makes while unwinding.
  void stop() {
    stopped = true;
    XML_StopParser(parser.get(), XML_FALSE);
  }

  // Reads the next bytes of the body: the prolog through the filter, the
  // rest as it comes.
  BindState feed(std::string_view chunk) {
    if (!prolog.passing()) {
      std::string out;
      const std::size_t used = prolog.scan(chunk, out);
      if (prolog.failed()) return BindState::Failed;
      const BindState s = push(out);
      if (s != BindState::More) return s;
      chunk.remove_prefix(used);
    }
    return push(chunk);
  }

  // Expat rescans an unfinished token (a long tag, attribute or comment) from
  // its start on every call, and keeps each call's bytes in its buffer until
  // it has parsed them. Within the first kXmlPiece bytes, bytes are held back
  // until they amount to half of what expat has already seen, so that
  // feeding many small chunks costs linear time. From there on expat gets
  // exactly kXmlPiece bytes at a time, cut where the position in the body is
  // a multiple of it: the unfinished token is checked against
  // kMaxXmlMarkupSize at the same places however the body came, and expat's
  // buffer stays under kMaxXmlMarkupSize + kXmlPiece.
  BindState push(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t seen = parsed + pending.size();
      if (seen < kXmlPiece) {
        const std::string_view take = bytes.substr(0, kXmlPiece - seen);
        bytes.remove_prefix(take.size());
        if (pending.empty() && take.size() * 2 >= parsed) {
          if (const BindState s = parse(take, false); s != BindState::More) return s;
          continue;
        }
        pending.append(take);
        if (pending.size() * 2 < parsed && parsed + pending.size() < kXmlPiece) continue;
      } else if (pending.empty() && bytes.size() >= kXmlPiece) {
        if (const BindState s = parse(bytes.substr(0, kXmlPiece), false); s != BindState::More)
          return s;
        bytes.remove_prefix(kXmlPiece);
        continue;
      } else {
        const std::size_t n = std::min(bytes.size(), kXmlPiece - pending.size());
        pending.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (pending.size() < kXmlPiece) continue;
      }
      const std::string held = std::exchange(pending, {});
      if (const BindState s = parse(held, false); s != BindState::More) return s;
    }
    return BindState::More;
  }

  // Passes bytes to expat; returns the state they leave the binder in.
  BindState parse(std::string_view bytes, bool final) {
    const XML_Status status =
        XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), final);
    parsed += bytes.size();
    if (overLimit) {
      value.reset();
      return BindState::Failed;
    }
    if (rootEnded) return BindState::Done;
    // What expat holds from the start of its current event on is one
    // unfinished token (at an error that does not end a token, less).
    const XML_Index at = XML_GetCurrentByteIndex(parser.get());
    if (at >= 0 && parsed - static_cast<std::size_t>(at) > kMaxXmlMarkupSize) {
      value.reset();
      return BindState::Failed;
    }
    if (status != XML_STATUS_OK) return BindState::Failed;
    // A final parse that succeeds has seen the first element end.
    return final ? BindState::Failed : BindState::More;
  }

  std::string name;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser;
  PrologFilter prolog;
  // Bytes held back from expat, and the count already passed to it (below).
  std::string pending;
  std::size_t parsed = 0;
  std::size_t depth = 0;
  bool capturing = false;
  bool stopped = false;
  bool rootEnded = false;
  bool overLimit = false;
  std::size_t names = 0;
  std::size_t nameBytes = 0;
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

BindState XmlElementBinder::feed(std::string_view chunk) {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  state_ = impl_->feed(chunk);
  return state_;
}

BindState XmlElementBinder::finish() {
  if (!impl_) return BindState::Failed;
  if (state_ != BindState::More) return state_;
  // A body that ends in its prolog has no element, so nothing to bind.
  if (!impl_->prolog.passing()) {
    state_ = BindState::Failed;
    return state_;
  }
  const std::string bytes = std::exchange(impl_->pending, {});
  state_ = impl_->parse(bytes, true);
  return state_;
}

std::optional<std::string> XmlElementBinder::value() const {
  if (!impl_) return std::nullopt;
  return impl_->value;
}

}  // namespace latchkey::http
