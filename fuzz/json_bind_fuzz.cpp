// The JSON body binder, bound to "refresh_token" as the refresh endpoint binds
// it. A value is bound only once the whole first value was read, and invalid
// UTF-8 in it reads as U+FFFD, so every bound value is valid UTF-8.
#include "bind_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using latchkey::http::JsonMemberBinder;
  return latchkey::fuzz::checkBinder<JsonMemberBinder>(
      data, size, "refresh_token",
      {.moreBytes = "{}", .valueIsUtf8 = true, .valueMeansDone = true});
}
