// The XML body binder, bound to the element "RefreshToken" as the refresh
// endpoint binds it.
#include "bind_harness.hpp"
#include "http/xml_binder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using latchkey::http::XmlElementBinder;
  return latchkey::fuzz::checkBinder<XmlElementBinder>(
      data, size, "RefreshToken",
      {.moreBytes = "<a/>", .valueIsUtf8 = false, .valueMeansDone = false});
}
