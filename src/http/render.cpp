// TEMP STUB
#include "http/render.hpp"
namespace latchkey::http {
Result<std::string> encodeJson(const boost::json::value& v, bool) { return boost::json::serialize(v); }
}
