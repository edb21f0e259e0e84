// The bounds that the body readers share, each written here once.
#pragma once

#include <cstddef>

namespace latchkey::http {

// The longest JSON, XML or URL-encoded body read: of a longer one no more is
// read, and it binds nothing and gives no form fields (a multipart body has
// budgets of its own; see MultipartLimits).
inline constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;

// The deepest nesting that a body reader follows: of JSON objects and arrays,
// or of XML elements, the outermost one counted. A deeper body binds nothing.
inline constexpr std::size_t kMaxBodyNesting = 512;

// The longest text a binder holds for a field. A body whose field is longer
// binds nothing: no legitimate token comes near this size.
inline constexpr std::size_t kMaxBoundValueSize = 64 * 1024;

}  // namespace latchkey::http
