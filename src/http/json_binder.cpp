#include "http/json_binder.hpp"

#include <optional>
#include <string>
#include <utility>

#include "http/body_limits.hpp"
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

}  // namespace

struct JsonMemberBinder::Impl {
  explicit Impl(std::string_view name) : events(name), reader(events, kMaxBodyNesting) {}
  MemberEvents events;
  JsonReader reader;
};

JsonMemberBinder::JsonMemberBinder(std::string_view name) : impl_(std::make_unique<Impl>(name)) {}
JsonMemberBinder::~JsonMemberBinder() = default;

Feed JsonMemberBinder::feed(std::string_view chunk) {
  if (state_ != Feed::More) return state_;
  state_ = impl_->reader.feed(chunk);
  return state_;
}

Feed JsonMemberBinder::finish() {
  if (state_ != Feed::More) return state_;
  state_ = impl_->reader.finish();
  return state_;
}

std::optional<std::string> JsonMemberBinder::value() const {
  if (state_ != Feed::Done) return std::nullopt;
  const MemberEvents& e = impl_->events;
  if (!e.rootIsObject()) return std::nullopt;
  return e.latest();
}

}  // namespace latchkey::http
