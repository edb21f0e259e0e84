// Socket-free decoders for form data: URL-encoded pairs (query strings and
// application/x-www-form-urlencoded bodies), Content-Type values, and a streaming
// multipart/form-data parser. None of them reports input bytes in its errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    if (!detail::decodeComponent(rawName, nameScratch, name) ||
        !detail::decodeComponent(rawValue, valueScratch, value)) {
      clean = false;
      continue;
    }
    onPair(name, value);
  }
  return clean;
}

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
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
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
  void endPart();
  void startPart();
  bool headerLine(std::string_view line);
  void flushHeader();
  bool beginContent();

  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  State state_ = State::More;
  std::string_view failure_;
  std::vector<std::pair<std::string, std::string>> fields_;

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
  std::string fieldName_;
  std::string fieldValue_;
  std::uint64_t fileBytes_ = 0;

  // Budgets: the most that names, values and in-memory files may use, what they
  // use so far, and what is left for in-memory files.
  std::size_t total_ = 0;
  std::size_t used_ = 0;
  std::size_t fileMemoryLeft_ = 0;
};

}  // namespace latchkey::http
