// Socket-free decoders for form data: URL-encoded pairs (query strings and
// application/x-www-form-urlencoded bodies), Content-Type values, and a streaming
// multipart/form-data parser. None of them reports input bytes in its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <forward_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace latchkey::http {

namespace detail {
// Decodes '+' as a blank and %XX (hex digits of either case) in `in`. When nothing
// needs decoding, `out` views `in` itself and `scratch` is untouched; otherwise the
// decoded bytes are written to `scratch` and `out` views them. Returns false for a
// malformed escape ("%" not followed by two hex digits).
bool decodeComponent(std::string_view in, std::string& scratch, std::string_view& out);
}  // namespace detail

namespace detail {
// Walks the pairs of `text` as decodePairs describes, handing each well-formed one
// to visit(name, value), which returns true to stop the walk there. Returns false
// when some pair before the stop was dropped.
template <class Visit>
bool walkPairs(std::string_view text, std::string& nameScratch, std::string& valueScratch,
               Visit&& visit) {
  bool clean = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("&;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string_view name;
    std::string_view value;
    if (!decodeComponent(rawName, nameScratch, name) ||
        !decodeComponent(rawValue, valueScratch, value)) {
      clean = false;
      continue;
    }
    if (visit(name, value)) break;
  }
  return clean;
}
}  // namespace detail

// Decodes `a=1&b=2;c` style text. It is split at every '&' and ';', empty pairs are
// skipped and each pair is split at its first '=' (no '=' means an empty value).
// Calls onPair(std::string_view name, std::string_view value) for each pair in order;
// the views are valid only during the call. Pairs with an empty name are passed on.
// A pair whose name or value holds a malformed escape is dropped and the others still
// count. Returns false when some pair was dropped.
// Pairs without escapes cost no allocation: their views point into `text`.
template <class OnPair>
bool decodePairs(std::string_view text, OnPair&& onPair) {
  std::string nameScratch;
  std::string valueScratch;
  return detail::walkPairs(text, nameScratch, valueScratch,
                           [&](std::string_view name, std::string_view value) {
                             onPair(name, value);
                             return false;
                           });
}

// The value of the first pair of `text` (as decodePairs reads it) whose decoded
// name satisfies match(name). The value views `text` when it needed no decoding,
// otherwise `scratch`. Nothing is held but the two scratch strings, whatever the
// number of pairs.
template <class Match>
std::optional<std::string_view> findPair(std::string_view text, Match&& match,
                                         std::string& scratch) {
  std::string nameScratch;
  std::optional<std::string_view> found;
  detail::walkPairs(text, nameScratch, scratch, [&](std::string_view name, std::string_view value) {
    if (!match(name)) return false;
    found = value;
    return true;
  });
  return found;
}

// Bytes received for a form, held in one block that grows in place where it
// can: realloc moves a large block by remapping its pages, never by copying
// them, so a text being received costs about its own size at every moment
// (a vector's reallocation holds the old and the new block at once).
// append() may move the block, so a view of it lasts until the next append:
// FormFields and MultipartFields hand out views only once their body has been
// read whole, and keep offsets, not views, while it is still growing.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(GrowingText&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  GrowingText& operator=(GrowingText&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~GrowingText() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Appends bytes, growing the block by half at a time but never beyond cap
  // (unless the bytes themselves need more).
  void append(std::string_view bytes, std::size_t cap);
  // Makes the block exactly as large as what it holds.
  void releaseSlack();
  // Gives the block back.
  void clear();

 private:
  void resize(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// URL-encoded pairs kept as their raw text: a lookup scans the text and decodes
// only what it compares, so holding them costs nothing per pair.
class EncodedPairs {
 public:
  EncodedPairs() = default;
  explicit EncodedPairs(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  // Whether some well-formed pair has this (decoded) name.
  bool contains(std::string_view name) const;

 private:
  std::string_view text_;
};

// A parsed Content-Type value: "type/subtype *( ; name=value )".
struct MediaType {
  // Lower-cased, with the blanks around it trimmed.
  std::string type;
  // Names lower-cased, values unquoted, in order of appearance. Empty when !paramsOk.
  std::vector<std::pair<std::string, std::string>> params;
  // False when the parameters did not parse (bad syntax or a repeated name).
  bool paramsOk = true;

  // The value of the parameter `name` (compared without regard to case), or null.
  const std::string* param(std::string_view name) const;
};

// Parses a Content-Type value. Type and subtype are tokens (RFC 2045); parameters
// are token "=" (token / quoted-string), separated by ';' with optional blanks,
// also around '=' (RFC 2045 allows white space between the parts of a structured
// field). Empty parameters (";;" or a trailing ';') are allowed, as in RFC 9110.
// When only the parameters are bad, the type is still returned with paramsOk false
// and no parameters, so a multipart body then has no boundary.
// Returns nullopt for an empty or syntactically invalid media type.
std::optional<MediaType> parseMediaType(std::string_view contentType);

struct MultipartLimits {
  // File contents that fit in what is left of this are held in memory; a larger
  // file part would be spilled to a temporary file and costs nothing here.
  std::size_t memoryBudget = std::size_t{32} << 20;
  // Field names and values may use this much on top of the memory budget: names,
  // values and in-memory file contents together may total memoryBudget + this.
  std::size_t valueAllowance = std::size_t{10} << 20;
  // Body parts of any kind, skipped ones included.
  std::size_t maxParts = 1000;
  // Bytes of one part's header block, line ends and the closing empty line included.
  std::size_t maxHeaderBytes = 10000;
  // Bytes of one header line, without its line end.
  std::size_t maxHeaderLine = 8192;
  // Header fields in one part (folded continuation lines do not count).
  std::size_t maxHeaderCount = 100;
  // Blanks and tabs allowed between a boundary and the line end of its delimiter
  // line; longer padding makes the line ordinary content.
  std::size_t maxPadding = 256;
};

// The fields of a multipart body, in order of appearance: their names and values
// follow each other in one text, and each field adds three 32-bit sizes to an
// index.
class MultipartFields {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Field operator*() const { return (*fields_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    friend class MultipartFields;
    iterator(const MultipartFields* f, std::size_t i) : fields_(f), i_(i) {}
    const MultipartFields* fields_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  Field operator[](std::size_t i) const {
    const Entry& e = index_[i];
    std::string_view all(text_.data(), text_.size());
    return {all.substr(e.start, e.nameSize), all.substr(e.start + e.nameSize, e.valueSize)};
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, index_.size()}; }
  // Heap bytes the fields hold.
  std::size_t bytesHeld() const { return text_.capacity() + index_.capacity() * sizeof(Entry); }

 private:
  friend class MultipartParser;
  // Sizes fit in 32 bits: the budgets keep the text far below 4 GiB.
  struct Entry {
    std::uint32_t start;
    std::uint32_t nameSize;
    std::uint32_t valueSize;
  };
  GrowingText text_;
  std::vector<Entry> index_;
};

// Streaming multipart/form-data parser (RFC 7578 / RFC 2046). Feed it the body in
// chunks of any size; a delimiter may be split across chunks at any byte. It never
// holds the whole body: it keeps the field values and a few bytes of a possible
// delimiter.
//
// - The delimiter is CRLF "--" boundary, preceded by nothing at the very start of
//   the body. It may be followed by blanks/tabs (transport padding) and must end
//   with CRLF; "--" right after the boundary closes the body. Text before the first
//   delimiter (preamble) and after the closing one (epilogue) is ignored. A
//   boundary-like text that does not form a delimiter line is content.
// - Part header lines end with CRLF (a bare LF or a stray CR fails the body); a line
//   starting with a blank continues the previous header. Only Content-Disposition is
//   read; Content-Type and Content-Transfer-Encoding are ignored, so content is
//   taken as is.
// - A part whose Content-Disposition is "form-data" (any case) with a non-empty
//   `name` is a field, unless it has a non-empty `filename` (or an RFC 2231
//   `filename*`): then it is a file part, whose bytes are counted and discarded.
//   Other parts, including ones whose Content-Disposition does not parse, are
//   skipped.
// - The body fails when the first delimiter never comes, a part header is malformed
//   or too large, a limit is exceeded, or the body ends before the close delimiter.
//   A failed parser holds no fields.
class MultipartParser {
 public:
  enum class State { More, Done, Failed };

  // A boundary must be 1 to 70 bytes without CR or LF; any other fails at once.
  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});

  // Consumes the next piece of the body. Once Done, the rest (epilogue) is ignored.
  State feed(std::string_view chunk);
  // Marks the end of the body: Failed unless the close delimiter has been seen.
  State finish();

  State state() const { return state_; }
  // The fields (name, value) in order of appearance; complete once Done.
  const MultipartFields& fields() const { return fields_; }
  // Why the body failed, in fixed words without input bytes; empty unless Failed.
  std::string_view failure() const { return failure_; }

 private:
  enum class Step { Content, Headers };
  enum class Sink { Discard, Field, File };

  void fail(std::string_view why);
  void scanContent(std::string_view chunk, std::size_t& i);
  void scanHeaders(std::string_view chunk, std::size_t& i);
  // Handles one byte after a complete "CRLF--boundary" match.
  void delimiterSuffix(char c, bool& consumed);
  void emit(std::string_view data);
  // Appends to the fields' text, growing it by half at a time but never past the
  // budget of names and values.
  void store(std::string_view data);
  void endPart();
  void startPart();
  bool headerLine(std::string_view line);
  void flushHeader();
  bool beginContent();

  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  State state_ = State::More;
  std::string_view failure_;
  MultipartFields fields_;

  Step step_ = Step::Content;
  bool seenDelimiter_ = false;
  // Bytes of delimiter_ matched so far; equal to its size while reading the suffix.
  std::size_t matched_ = 0;
  // Bytes after a complete boundary match: padding, '-' or CR, at most a few.
  std::string suffix_;

  // Current header block.
  std::string line_;
  std::size_t headerBytes_ = 0;
  std::size_t headerCount_ = 0;
  std::string headerName_;
  std::string headerValue_;
  std::optional<std::string> disposition_;

  // Current part.
  std::size_t parts_ = 0;
  Sink sink_ = Sink::Discard;
  // Where the current field starts in the fields' text, and its name's size.
  std::size_t fieldStart_ = 0;
  std::size_t fieldNameSize_ = 0;
  std::uint64_t fileBytes_ = 0;

  // Budgets: the most that names, values and in-memory files may use, what they
  // use so far, and what is left for in-memory files.
  std::size_t total_ = 0;
  std::size_t used_ = 0;
  std::size_t fileMemoryLeft_ = 0;
};

// URL-encoded bodies longer than this give no form fields.
inline constexpr std::size_t kMaxUrlEncodedBody = 10 * 1024 * 1024;

// A request's form fields, gathered from three sources in their order of
// precedence: a URL-encoded body (up to kMaxUrlEncodedBody), the query string,
// then a multipart body, which is read only when the query string holds no
// malformed escape. Of a name given more than once the first value wins. The
// sources are held as received (the body's raw text, a view of the query string,
// the multipart fields' one text) and each lookup scans them, so the fields cost
// about the bytes received, however many pairs they hold.
//
// It reads no socket: the owner hands it the body with feed() while wantsBody().
class FormFields {
 public:
  // `query` must outlive this object.
  FormFields(std::string_view contentType, std::string_view query, bool bodyDeclaredEmpty);
  FormFields(const FormFields&) = delete;
  FormFields& operator=(const FormFields&) = delete;

  // Whether (more of) the body is wanted.
  bool wantsBody() const { return reading_ != Reading::None; }
  // The next piece of the body, while wantsBody().
  void feed(std::string_view chunk);
  // The end of the body, or (failed) a body that could not be read.
  void end(bool failed);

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

  Reading reading_ = Reading::None;
  bool problem_ = false;
  EncodedPairs query_;
  // The raw URL-encoded body; empty unless it was read whole.
  GrowingText body_;
  std::optional<MultipartParser> multipart_;
  // Values that needed decoding, kept for the views handed out: one per lookup.
  std::forward_list<std::string> decoded_;
};

}  // namespace latchkey::http
