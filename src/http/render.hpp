// TEMP STUB
#pragma once
#include <boost/json.hpp>
#include <string>
#include "http/errors.hpp"
namespace latchkey::http {
Result<std::string> encodeJson(const boost::json::value& v, bool pretty);
}
