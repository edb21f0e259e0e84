// The JSON body binder, bound to "refresh_token" as the refresh endpoint binds
// it. A value is bound only once the whole first value was read, and invalid
// UTF-8 in it reads as U+FFFD, so every bound value is valid UTF-8. The token
// reader shares its grammar: whatever first value that reader takes (its
// limits are the stricter ones), the binder reads to its end as well. And the
// token header's scan, which builds nothing, gives the document reader's
// verdict on every text, with the same last string member it finds.
#include <boost/json/object.hpp>

#include "bind_harness.hpp"
#include "http/json.hpp"
#include "http/json_binder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace latchkey;
  const int result = fuzz::checkBinder<http::JsonMemberBinder>(
      data, size, "refresh_token",
      {.moreBytes = "{}", .valueIsUtf8 = true, .valueMeansDone = true});
  if (size == 0) return result;
  const std::string_view body = fuzz::asText(data, size).substr(1);
  boost::json::object claims;
  if (http::JsonDocumentReader().objectOrNull(body, claims)) {
    http::JsonMemberBinder binder("refresh_token");
    binder.feed(body);
    FUZZ_CHECK(binder.finish() == http::Feed::Done);
  }

  boost::json::object header;
  const bool read = http::JsonDocumentReader().object(body, header);
  http::ScannedString member;
  FUZZ_CHECK(http::scanJsonObject(body, "refresh_token", member) == read);
  if (read) {
    const boost::json::value* v = header.if_contains("refresh_token");
    const bool shortString =
        v && v->is_string() && v->get_string().size() <= http::ScannedString::kMaxSize;
    FUZZ_CHECK(member.found == shortString);
    if (shortString) FUZZ_CHECK(member.view() == std::string_view(v->get_string()));
  }
  return result;
}
