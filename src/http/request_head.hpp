// A request's head: the parser that reads it into a flat record store (which a
// serving coroutine keeps from one request to the next, so reading a head costs
// no allocation and holds no more than its own bytes), the checks that decide
// whether it is served or refused, and what the request's handlers see of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

namespace latchkey::http {

// The request line and headers of one request may take this many bytes.
inline constexpr std::uint32_t kHeaderLimit = 1024 * 1024 + 4096;

// The header fields of one request, in the order received: one record
// "name:value\n" each, the value as the parser gave it (surrounding blanks
// dropped, folded lines joined). A name holds no ':' and a value no line feed,
// so the records need no escaping.
class HeaderFields {
 public:
  HeaderFields() = default;
  explicit HeaderFields(std::string_view records) : records_(records) {}

  // The value of the first field of that name (ASCII letters match whatever
  // their case); nullopt when there is none.
  std::optional<std::string_view> find(std::string_view name) const;
  // The records themselves, "name:value\n" each.
  std::string_view records() const { return records_; }

 private:
  std::string_view records_;
};

struct RecognisedHead;

// Parses a request head into `store` (cleared first) and a body into the
// buffer a reader gives it, as Beast's buffer_body would. Besides the fields it
// notes what the framing checks need: the Content-Length, Transfer-Encoding,
// Host and Expect fields, each found by the parser's own field lookup.
//
// Two readers fill the same records: Beast's basic_parser, which reads every
// head it is given, and a recogniser of plain heads (head_recogniser.cpp) that
// reads a whole head in one pass when its end is among the first bytes
// offered and it keeps to a strict subset of what Beast accepts (no body, or
// one plain Content-Length, whose body it then counts as Beast would). Any
// other head, and its body, is Beast's. The methods below are those of
// basic_parser that the connection uses, answered by whichever read the head.
//
// The store and the views into it: the parser appends the head's records to
// `store` while the head is read, and nothing after it. The request's views
// (method, target, path, query, header values, as RequestHead and
// RequestContext hand them out) are made once the head is done and stay
// valid until the store is cleared for the next request, since a string that
// is not appended to is never moved. Trailer fields of a chunked body, which
// Beast reports like head fields, are therefore dropped unread: appending them
// could move the store under those views.
class HeadParser final {
 public:
  using error_code = boost::system::error_code;

  // `recognise` false leaves every head to Beast (a seam for comparing the two).
  explicit HeadParser(std::string& store, bool recognise = true);
  HeadParser(const HeadParser&) = delete;
  HeadParser& operator=(const HeadParser&) = delete;

  // Set before a put() that may hold the whole head: the store then reserves
  // room for that many bytes at once, the most the head's records can take.
  void expectHeadOf(std::size_t bytes) { offered_ = bytes; }

  // As basic_parser's.
  std::size_t put(boost::asio::const_buffer buffer, error_code& ec);
  void put_eof(error_code& ec);
  // Flags that put() and put_eof() set from whichever reader has the message.
  bool got_some() const { return gotSome_; }
  bool is_header_done() const { return headDone_; }
  bool is_done() const { return done_; }
  bool keep_alive() const { return recognised_ ? keepAlive_ : engine_.keep_alive(); }
  bool chunked() const { return !recognised_ && engine_.chunked(); }
  boost::optional<std::uint64_t> content_length() const {
    if (!recognised_) return engine_.content_length();
    return hasLength_ ? boost::optional<std::uint64_t>(length_) : boost::none;
  }
  boost::optional<std::uint64_t> content_length_remaining() const {
    if (!recognised_) return engine_.content_length_remaining();
    return hasLength_ ? boost::optional<std::uint64_t>(bodyLeft_) : boost::none;
  }
  void header_limit(std::uint32_t limit) {
    headerLimit_ = limit;
    engine_.header_limit(limit);
  }
  void body_limit(boost::optional<std::uint64_t> limit) {
    bodyLimit_ = limit;
    engine_.body_limit(limit);
  }

  // Whether the recogniser, not Beast, read this head.
  bool recognised() const { return recognised_; }

  boost::beast::http::verb method() const { return method_; }
  // A HEAD request, known once the request line is read: its answer is the
  // status and fields alone. The one place that asks.
  bool isHead() const { return method_ == boost::beast::http::verb::head; }
  std::string_view methodText() const { return part(methodAt_, methodSize_); }
  std::string_view target() const { return part(targetAt_, targetSize_); }
  int version() const { return version_; }
  HeaderFields fields() const { return HeaderFields(std::string_view(store_).substr(fieldsAt_)); }

  // What the framing checks need.
  std::size_t contentLengths() const { return contentLengths_; }
  // Some Content-Length value is empty or holds more than decimal digits.
  bool contentLengthNotDecimal() const { return contentLengthNotDecimal_; }
  std::size_t transferEncodings() const { return transferEncoding_.count; }
  // The first Transfer-Encoding value; empty without one.
  std::string_view transferEncoding() const { return first(transferEncoding_); }
  std::size_t hosts() const { return host_.count; }
  // The first Host value; empty without one.
  std::string_view host() const { return first(host_); }
  // The first Expect value; empty without one.
  std::string_view expect() const { return first(expect_); }

  // Where the next body bytes go: `size` bytes at `data`. What arrives beyond
  // them waits in the input; bodyRoom() tells what is left.
  void bodyInto(char* data, std::size_t size) {
    bodyData_ = data;
    bodySize_ = size;
  }
  std::size_t bodyRoom() const { return bodySize_; }

 private:
  using string_view = boost::beast::string_view;

  // Beast's parser, its callbacks writing into the owner's records.
  class Engine final : public boost::beast::http::basic_parser<true> {
   public:
    explicit Engine(HeadParser& owner) : owner_(owner) {}

   private:
    void on_request_impl(boost::beast::http::verb method, string_view methodText,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code& ec) override {
      owner_.headDone_ = true;
      ec = {};
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override {
      ec = {};
    }
    std::size_t on_body_impl(string_view body, error_code& ec) override {
      return owner_.takeBody(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
      return owner_.takeBody(body, ec);
    }
    void on_finish_impl(error_code& ec) override { ec = {}; }

    HeadParser& owner_;
  };

  // A field's count in the head and where its first value is in the store.
  struct FirstValue {
    std::size_t count = 0;
    std::size_t at = 0, size = 0;

    void note(std::size_t valueAt, std::size_t valueSize) {
      if (count++ > 0) return;
      at = valueAt;
      size = valueSize;
    }
  };

  std::string_view part(std::size_t at, std::size_t size) const {
    return std::string_view(store_).substr(at, size);
  }
  std::string_view first(const FirstValue& field) const { return part(field.at, field.size); }
  // Appends text to the store and returns where it starts.
  std::size_t keep(std::string_view text);
  std::size_t takeBody(string_view body, error_code& ec);
  // A recognised head's body, counted as basic_parser counts a
  // Content-Length body.
  std::size_t putBody(boost::asio::const_buffer buffer, error_code& ec);

  // The recogniser (head_recogniser.cpp): the head's size when it read the
  // whole head at `data` and kept its records, 0 when the head is left to
  // Beast (nothing is kept then).
  std::size_t recognise(const char* data, std::size_t size);
  void keepRecognised(const RecognisedHead& head);

  std::string& store_;
  Engine engine_;
  // Whether the recogniser may still read this message's head, and whether
  // it did.
  bool mayRecognise_;
  bool recognised_ = false;
  // The recognised head's keep_alive(), as Beast would have it, and its
  // Content-Length, if any: the body's bytes in all and those still to come.
  bool keepAlive_ = false;
  bool hasLength_ = false;
  std::uint64_t length_ = 0, bodyLeft_ = 0;
  // basic_parser's own defaults for a request.
  std::uint32_t headerLimit_ = 8192;
  boost::optional<std::uint64_t> bodyLimit_ = 1024 * 1024;
  // Set once the head has ended: from then on the store is not appended to.
  bool headDone_ = false;
  bool gotSome_ = false, done_ = false;
  std::size_t offered_ = 0;
  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::size_t methodAt_ = 0, methodSize_ = 0;
  std::size_t targetAt_ = 0, targetSize_ = 0;
  std::size_t fieldsAt_ = 0;
  int version_ = 11;

  std::size_t contentLengths_ = 0;
  bool contentLengthNotDecimal_ = false;
  FirstValue transferEncoding_;
  FirstValue host_;
  FirstValue expect_;

  char* bodyData_ = nullptr;
  std::size_t bodySize_ = 0;
};

// What the request line and headers say, as views into the head store.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  HeaderFields headers;
  // Content-Length of 0, or neither Content-Length nor chunked coding.
  bool bodyDeclaredEmpty = true;
  std::optional<std::uint64_t> contentLength;
  // HeadParser::isHead(): answered without a body.
  bool isHead = false;
};

// The head of the request `parser` has read, once its head is done.
RequestHead headOf(const HeadParser& parser);

// The request target as path and query; absolute-form targets give their path.
void splitTarget(std::string_view target, std::string_view& path, std::string_view& query);

// What a request's head gets: served, refused (as malformed, too large, or
// framed in a way not implemented), or nothing when the client left or broke off.
enum class HeadVerdict { sound, gone, malformed, tooLarge, notImplemented };

// The verdict on a head that `parser` stopped reading with `ec`: the parser's
// and the socket's errors, then the framing and Host checks. A head that
// empty lines left no room for is judged as header_limit.
HeadVerdict judgeHead(boost::system::error_code ec, const HeadParser& parser);

// Checks the message framing that the parser lets through but that would let a
// request be read differently by another hop (request smuggling); see the source.
HeadVerdict checkFraming(const HeadParser& parser);

// Whether a Host value is uri-host [":" port] (empty allowed).
bool validHost(std::string_view value);

// Whether the head names its host as its version requires, with a valid value.
bool checkHost(const HeadParser& parser);

// The status a refused head is answered with: 400, 431 or 501. The one place
// that decides the HTTP layer's refusals.
int refusalStatus(HeadVerdict verdict);

}  // namespace latchkey::http
