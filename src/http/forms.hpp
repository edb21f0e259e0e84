// A request's form fields, gathered from their sources in order of precedence.
#pragma once

#include <array>
#include <cstddef>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/feed.hpp"
#include "http/growing_text.hpp"
#include "http/multipart.hpp"
#include "http/urlencoded.hpp"

namespace latchkey::http {

// A request's form fields, gathered from three sources in their order of
// precedence: a URL-encoded body (up to kMaxBodyBytes), the query string,
// then a multipart body, which is read only when the query string holds no
// malformed escape. Of a name given more than once the first value wins. The
// sources are held as received (the body's raw text, a view of the query string,
// the multipart fields' one text) and each lookup scans them, so the fields cost
// about the bytes received, however many pairs they hold.
//
// It reads no socket: while wantsBody(), the owner feeds it the body as the
// consumer protocol of feed.hpp says, under bodyLimit() (see pumpBody).
class FormFields {
 public:
  // `query` must outlive this object.
  FormFields(std::string_view contentType, std::string_view query, bool bodyDeclaredEmpty);
  FormFields(const FormFields&) = delete;
  FormFields& operator=(const FormFields&) = delete;

  // Whether (more of) the body is wanted.
  bool wantsBody() const { return reading_ != Reading::None; }
  // The most body bytes read: a URL-encoded body is held whole, a multipart
  // one is bounded by the parser's budgets alone.
  std::size_t bodyLimit() const;
  // The consumer protocol: Done once the fields are gathered, Failed when
  // the body cannot be read as its type says.
  Feed feed(std::string_view chunk);
  Feed finish();
  // The body could not be read to its end (it broke off or ran past
  // bodyLimit()): no field of it counts.
  void fail();

  // Whether gathering met a problem: a Content-Type that does not parse, a
  // malformed pair, a body too long, broken or not readable as its type says.
  bool problem() const { return problem_; }

  // The first value of the field `name`. The view lasts as long as this object.
  std::optional<std::string_view> find(std::string_view name) {
    return findIf([name](std::string_view n) { return n == name; });
  }
  // The first value of a field whose name satisfies match(name).
  template <class Match>
  std::optional<std::string_view> findIf(Match&& match) {
    using M = std::remove_reference_t<Match>;
    return scan(NameTest{
        [](const void* m, std::string_view n) -> bool { return (*static_cast<const M*>(m))(n); },
        &match});
  }

  // Heap bytes held for the fields, decoded values handed out included.
  std::size_t bytesHeld() const;

 private:
  enum class Reading { None, UrlEncoded, Multipart };
  struct NameTest {
    bool (*test)(const void* match, std::string_view name);
    const void* match;
    bool operator()(std::string_view name) const { return test(match, name); }
  };

  std::optional<std::string_view> scan(NameTest test);

  // Stops the reading with the body's verdict.
  void settle(Feed state);

  Reading reading_ = Reading::None;
  // What the body came to once it is no longer read; Done when none is read.
  Feed settled_ = Feed::Done;
  bool problem_ = false;
  EncodedPairs query_;
  // The raw URL-encoded body; empty unless it was read whole.
  GrowingText body_;
  std::optional<MultipartParser> multipart_;
  // Values that needed decoding, kept for the views handed out: in the
  // fields' own block while they fit (a login's do), else one string each.
  std::array<char, 128> keptInline_;
  std::size_t keptInlineUsed_ = 0;
  std::forward_list<std::string> decoded_;
};

}  // namespace latchkey::http
