#include "http/context.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>

#include "http/bind.hpp"
#include "http/forms.hpp"
#include "http/render.hpp"

namespace latchkey::http {

namespace {

constexpr std::string_view kTextType = "text/plain; charset=UTF-8";
constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
// Bodies are pulled through a buffer of this size.
constexpr std::size_t kBodyChunk = 16 * 1024;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Reads the body into `out` up to `limit` bytes. Returns false when the body is
// longer than that (the rest stays unread) or could not be read.
net::awaitable<bool> readWhole(RequestContext& ctx, std::string& out, std::size_t limit) {
  for (;;) {
    bool failed = false;
    std::string_view chunk = co_await ctx.readBodyChunk(failed);
    if (failed) co_return false;
    if (chunk.empty()) co_return true;
    if (out.size() + chunk.size() > limit) co_return false;
    out.append(chunk);
  }
}

// Feeds the body to a streaming binder until it is done, fails, or the body
// ends or exceeds `limit` bytes; returns the binder's last state.
template <class Binder>
net::awaitable<BindState> feedBody(RequestContext& ctx, Binder& binder, std::size_t limit) {
  std::size_t total = 0;
  for (;;) {
    bool failed = false;
    std::string_view chunk = co_await ctx.readBodyChunk(failed);
    if (failed) co_return BindState::Failed;
    if (chunk.empty()) co_return binder.finish();
    total += chunk.size();
    if (total > limit) co_return BindState::Failed;
    BindState state = binder.feed(chunk);
    if (state != BindState::More) co_return state;
  }
}

// Whether `name` equals the ASCII `target` once both are lower-cased by
// Unicode's rules. Of the characters outside ASCII only the Kelvin sign
// (U+212A) lower-cases to an ASCII letter ("k"); every other one stays unequal.
bool equalsOnceLowered(std::string_view name, std::string_view target) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::size_t i = 0;
  for (char t : target) {
    const char want = static_cast<char>(std::tolower(static_cast<unsigned char>(t)));
    if (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
      if (std::tolower(static_cast<unsigned char>(name[i])) != want) return false;
      ++i;
    } else if (want == 'k' && name.substr(i, kKelvin.size()) == kKelvin) {
      i += kKelvin.size();
    } else {
      return false;
    }
  }
  return i == name.size();
}

}  // namespace

net::awaitable<std::string_view> RequestContext::readBodyChunk(bool& failed) {
  char* buffer = smallBody_.data();
  std::size_t size = smallBody_.size();
  if (!head_.contentLength || *head_.contentLength > smallBody_.size()) {
    if (bodyChunk_.empty()) {
      // A declared length gets a buffer of its own size, up to a full chunk.
      std::size_t chunk = kBodyChunk;
      if (head_.contentLength && *head_.contentLength < chunk)
        chunk = static_cast<std::size_t>(*head_.contentLength);
      bodyChunk_.resize(chunk);
    }
    buffer = bodyChunk_.data();
    size = bodyChunk_.size();
  }
  std::size_t n = co_await body_.readSome(buffer, size, failed);
  co_return std::string_view(buffer, n);
}

const std::string* Params::find(std::string_view name) const {
  for (auto& [n, v] : items_)
    if (n == name) return &v;
  return nullptr;
}

std::string_view RequestContext::header(std::string_view name) const {
  auto it = head_.headers->find(name);
  if (it == head_.headers->end()) return {};
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

const Params& RequestContext::queryParams() {
  if (!query_) {
    query_.emplace();
    (void)decodePairs(head_.query, [this](std::string_view n, std::string_view v) {
      query_->add(std::string(n), std::string(v));
    });
  }
  return *query_;
}

net::awaitable<void> RequestContext::collectForm() {
  form_.emplace();
  form_->reserve(4);
  auto add = [this](std::string_view n, std::string_view v) {
    form_->add(std::string(n), std::string(v));
  };
  std::string_view contentType = header("Content-Type");
  std::optional<MediaType> media = parseMediaType(contentType);
  if (!media) {
    // No media type at all is no problem for a form read from the query alone.
    formProblem_ = !contentType.empty();
  } else if (!media->paramsOk) {
    formProblem_ = true;
  }
  std::string_view type = media ? std::string_view(media->type) : std::string_view{};

  // 1. A URL-encoded body, up to its size limit; a longer one gives no fields.
  if (type == "application/x-www-form-urlencoded" && !bodyDeclaredEmpty()) {
    std::string body;
    if (co_await readWhole(*this, body, kMaxUrlEncodedBody)) {
      if (!decodePairs(body, add)) formProblem_ = true;
    } else {
      formProblem_ = true;
    }
  }

  // 2. The query string.
  bool queryOk = decodePairs(head_.query, add);
  if (!queryOk) formProblem_ = true;

  // 3. A multipart body, unless the query string was malformed.
  if (type == "multipart/form-data") {
    const std::string* boundary = media->paramsOk ? media->param("boundary") : nullptr;
    if (!boundary || !queryOk) {
      formProblem_ = true;
      co_return;
    }
    MultipartParser parser(*boundary);
    MultipartParser::State state = MultipartParser::State::More;
    while (state == MultipartParser::State::More) {
      bool failed = false;
      std::string_view chunk = co_await readBodyChunk(failed);
      if (failed) {
        state = MultipartParser::State::Failed;
      } else if (chunk.empty()) {
        state = parser.finish();
      } else {
        state = parser.feed(chunk);
      }
    }
    if (state == MultipartParser::State::Done) {
      for (auto& [n, v] : parser.fields()) form_->add(n, v);
    } else {
      formProblem_ = true;
    }
  }
}

net::awaitable<const Params*> RequestContext::form(bool* problem) {
  if (!form_) co_await collectForm();
  if (problem) *problem = formProblem_;
  co_return &*form_;
}

net::awaitable<std::string_view> RequestContext::formValue(std::string_view name) {
  const Params* fields = co_await form();
  const std::string* v = fields->find(name);
  co_return v ? std::string_view(*v) : std::string_view{};
}

net::awaitable<Outcome> RequestContext::bindBody(BodyField field) {
  // An empty declared body is not read, and the query string is not consulted.
  if (bodyDeclaredEmpty()) co_return Outcome{};

  std::string_view contentType = header("Content-Type");
  if (startsWith(contentType, "application/json")) {
    JsonMemberBinder binder(field.jsonName);
    if (co_await feedBody(*this, binder, kMaxBoundBody) == BindState::Done) {
      if (auto v = binder.value()) *field.value = std::move(*v);
      co_return Outcome{};
    }
    co_return InternalError{"malformed JSON body"};
  }
  if (startsWith(contentType, "application/xml") || startsWith(contentType, "text/xml")) {
    XmlElementBinder binder(field.name);
    BindState state = co_await feedBody(*this, binder, kMaxBoundBody);
    // A syntax error stops the reading, but what was completed before it counts.
    if (auto v = binder.value()) *field.value = std::move(*v);
    co_return state == BindState::Done ? Outcome{} : Outcome{InternalError{"malformed XML body"}};
  }
  if (startsWith(contentType, "application/x-www-form-urlencoded") ||
      startsWith(contentType, "multipart/form-data")) {
    bool problem = false;
    const Params* fields = co_await form(&problem);
    if (problem) co_return InternalError{"malformed form body"};
    const std::string* v = fields->find(field.name);
    if (!v) {
      for (auto& [n, value] : fields->items())
        if (equalsOnceLowered(n, field.name)) {
          v = &value;
          break;
        }
    }
    if (v) *field.value = *v;
    co_return Outcome{};
  }
  co_return InternalError{"unsupported media type"};
}

void RequestContext::set(std::string_view slot, std::any value) {
  for (auto& [name, v] : values_)
    if (name == slot) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(std::string(slot), std::move(value));
}

void RequestContext::setResponseHeader(std::string_view name, std::string_view value) {
  if (boost::beast::iequals(name, "Content-Type")) {
    contentType_ = value;
    return;
  }
  extraHeaders_.emplace_back(std::string(name), std::string(value));
}

void RequestContext::start(int status) {
  // A response keeps its first status.
  if (committed_) return;
  status_ = status;
  committed_ = true;
}

void RequestContext::write(std::string_view bytes) {
  if (!committed_) start(200);
  responseBody_.append(bytes);
}

Outcome RequestContext::text(int status, std::string_view text) {
  if (contentType_.empty()) contentType_ = kTextType;
  start(status);
  write(text);
  return {};
}

Outcome RequestContext::jsonObject(
    int status, std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  if (contentType_.empty()) contentType_ = kJsonType;
  start(status);
  appendStringObject(responseBody_, members, queryParams().contains("pretty"));
  return {};
}

Outcome RequestContext::json(int status, const boost::json::value& value) {
  Result<std::string> encoded = encodeJson(value, queryParams().contains("pretty"));
  if (!encoded.ok()) return encoded.takeError();
  if (contentType_.empty()) contentType_ = kJsonType;
  start(status);
  write(encoded.value());
  return {};
}

void RequestContext::statusOnly(int status) {
  start(status);
}

}  // namespace latchkey::http
