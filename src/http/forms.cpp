// TEMP STUB
#include "http/forms.hpp"
namespace latchkey::http {
std::optional<MediaType> parseMediaType(std::string_view ct) {
  auto semi = ct.find(';');
  MediaType m; m.type = std::string(ct.substr(0, semi));
  return m;
}
}
