// The streaming multipart/form-data parser and the fields it collects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/feed.hpp"
#include "http/growing_text.hpp"

namespace latchkey::http {

struct MultipartLimits {
  // File contents are not kept, only counted: contents that fit in what is
  // left of this count against it and the total; a larger file part counts
  // against nothing.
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
  // A boundary must be 1 to 70 bytes without CR or LF; any other fails at once.
  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});

  // Consumes the next piece of the body. Once Done, the rest (epilogue) is ignored.
  Feed feed(std::string_view chunk);
  // Marks the end of the body: Failed unless the close delimiter has been seen.
  Feed finish();

  Feed state() const { return state_; }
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
  Feed state_ = Feed::More;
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

}  // namespace latchkey::http
