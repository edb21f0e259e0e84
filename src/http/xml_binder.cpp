#include "http/xml_binder.hpp"

#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "http/body_limits.hpp"
#include "http/xml_prolog.hpp"

namespace latchkey::http {

namespace {

// Where the installed expat has them, the 64-bit position calls, which do not
// depend on how expat was built (the older ones are deprecated since 2.7).
#if LATCHKEY_EXPAT_64
std::uint64_t currentByteCount(XML_Parser p) {
  return XML_GetCurrentByteCount64(p);
}
std::int64_t currentByteIndex(XML_Parser p) {
  return XML_GetCurrentByteIndex64(p);
}
#else
std::uint64_t currentByteCount(XML_Parser p) {
  const int n = XML_GetCurrentByteCount(p);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}
std::int64_t currentByteIndex(XML_Parser p) {
  return XML_GetCurrentByteIndex(p);
}
#endif

static_assert(sizeof(XML_Char) == 1, "expat must be built for UTF-8 names and text");

// Joins a namespace URI and a local name in the names that expat reports. It
// cannot occur in a local name, so the local name is what follows the last one.
constexpr XML_Char kNsSeparator = '|';

std::string_view localNameOf(const XML_Char* name) {
  std::string_view n(name);
  const std::size_t sep = n.rfind(kNsSeparator);
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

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
    if (++self->depth > kMaxBodyNesting) self->exceed();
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
    if (currentByteCount(parser.get()) > kMaxXmlMarkupSize) exceed();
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
  Feed feed(std::string_view chunk) {
    if (!prolog.passing()) {
      std::string out;
      const std::size_t used = prolog.scan(chunk, out);
      if (prolog.failed()) return Feed::Failed;
      const Feed s = push(out);
      if (s != Feed::More) return s;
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
  Feed push(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t seen = parsed + pending.size();
      if (seen < kXmlPiece) {
        const std::string_view take = bytes.substr(0, kXmlPiece - seen);
        bytes.remove_prefix(take.size());
        if (pending.empty() && take.size() * 2 >= parsed) {
          if (const Feed s = parse(take, false); s != Feed::More) return s;
          continue;
        }
        pending.append(take);
        if (pending.size() * 2 < parsed && parsed + pending.size() < kXmlPiece) continue;
      } else if (pending.empty() && bytes.size() >= kXmlPiece) {
        if (const Feed s = parse(bytes.substr(0, kXmlPiece), false); s != Feed::More) return s;
        bytes.remove_prefix(kXmlPiece);
        continue;
      } else {
        const std::size_t n = std::min(bytes.size(), kXmlPiece - pending.size());
        pending.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (pending.size() < kXmlPiece) continue;
      }
      const std::string held = std::exchange(pending, {});
      if (const Feed s = parse(held, false); s != Feed::More) return s;
    }
    return Feed::More;
  }

  // Passes bytes to expat; returns the state they leave the binder in.
  Feed parse(std::string_view bytes, bool final) {
    const XML_Status status =
        XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), final);
    parsed += bytes.size();
    if (overLimit) {
      value.reset();
      return Feed::Failed;
    }
    if (rootEnded) return Feed::Done;
    // What expat holds from the start of its current event on is one
    // unfinished token (at an error that does not end a token, less).
    const std::int64_t at = currentByteIndex(parser.get());
    if (at >= 0 && parsed - static_cast<std::size_t>(at) > kMaxXmlMarkupSize) {
      value.reset();
      return Feed::Failed;
    }
    if (status != XML_STATUS_OK) return Feed::Failed;
    // A final parse that succeeds has seen the first element end.
    return final ? Feed::Failed : Feed::More;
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
  if (!impl_->parser) state_ = Feed::Failed;
}
XmlElementBinder::~XmlElementBinder() = default;

Feed XmlElementBinder::read(std::string_view chunk) {
  return impl_->feed(chunk);
}

Feed XmlElementBinder::readEnd() {
  // A body that ends in its prolog has no element, so nothing to bind.
  if (!impl_->prolog.passing()) return Feed::Failed;
  const std::string bytes = std::exchange(impl_->pending, {});
  return impl_->parse(bytes, true);
}

std::optional<std::string> XmlElementBinder::value() const {
  return impl_->value;
}

}  // namespace latchkey::http
