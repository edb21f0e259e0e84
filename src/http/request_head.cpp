#include "http/request_head.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/ascii.hpp"

namespace latchkey::http {

namespace bhttp = boost::beast::http;

std::optional<std::string_view> HeaderFields::find(std::string_view name) const {
  const char* p = records_.data();
  const char* const end = p + records_.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (eol == nullptr) eol = end;
    // The name's length decides before any byte is compared.
    if (static_cast<std::size_t>(eol - p) > name.size() && p[name.size()] == ':' &&
        equalsIgnoreCaseAscii(std::string_view(p, name.size()), name))
      return std::string_view(p + name.size() + 1, eol - p - name.size() - 1);
    p = eol + 1;
  }
  return std::nullopt;
}

HeadParser::HeadParser(std::string& store) : store_(store) {
  store_.clear();
}

std::size_t HeadParser::keep(string_view text) {
  const std::size_t at = store_.size();
  store_.append(text.data(), text.size());
  return at;
}

void HeadParser::on_request_impl(bhttp::verb method, string_view methodText, string_view target,
                                 int version, error_code& ec) {
  // The records take no more than the head's own bytes: one reservation
  // serves the whole head.
  if (store_.capacity() < offered_) store_.reserve(offered_);
  method_ = method;
  methodSize_ = methodText.size();
  methodAt_ = keep(methodText);
  targetSize_ = target.size();
  targetAt_ = keep(target);
  fieldsAt_ = store_.size();
  version_ = version;
  ec = {};
}

void HeadParser::on_field_impl(bhttp::field name, string_view nameText, string_view value,
                               error_code& ec) {
  ec = {};
  // A trailer field: the service reads none, and the store must not grow
  // under the views the request already holds into it.
  if (headDone_) return;
  keep(nameText);
  store_.push_back(':');
  const std::size_t at = keep(value);
  store_.push_back('\n');
  switch (name) {
    case bhttp::field::content_length:
      ++contentLengths_;
      if (value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        contentLengthNotDecimal_ = true;
      break;
    case bhttp::field::transfer_encoding:
      if (transferEncodings_++ == 0) {
        teAt_ = at;
        teSize_ = value.size();
      }
      break;
    case bhttp::field::host:
      if (hosts_++ == 0) {
        hostAt_ = at;
        hostSize_ = value.size();
      }
      break;
    case bhttp::field::expect:
      if (expects_++ == 0) {
        expectAt_ = at;
        expectSize_ = value.size();
      }
      break;
    default:
      break;
  }
}

// Copies what fits into the reader's buffer; the rest stays in the input until
// the next buffer is given.
std::size_t HeadParser::takeBody(string_view body, error_code& ec) {
  if (bodyData_ == nullptr) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(bodySize_, body.size());
  if (n > 0) std::memcpy(bodyData_, body.data(), n);
  bodyData_ += n;
  bodySize_ -= n;
  if (n == body.size())
    ec = {};
  else
    ec = bhttp::error::need_buffer;
  return n;
}

}  // namespace latchkey::http
