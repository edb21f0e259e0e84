// The protocol of the streaming body readers (the JSON reader, the multipart
// parser, the binders, the form sources): a consumer is fed a body in chunks
// of any size, and what it makes of them does not depend on how they are cut.
//
//   Feed feed(std::string_view chunk);  // the next bytes
//   Feed finish();                      // the body has ended
//
// Both return More while the consumer wants more bytes; once it has returned
// Done or Failed it has settled, and later calls return the same without
// looking at their bytes. Chunks are views the consumer copies what it keeps
// from: they may change once the call returns. The body pump (body_pump.hpp)
// feeds one from a request's body.
#pragma once

#include <cstdint>

namespace latchkey::http {

enum class Feed : std::uint8_t {
  More,    // wants more bytes, or finish() when the body has ended
  Done,    // has read all it needs; further bytes are not looked at
  Failed,  // the body cannot be read as the consumer reads it
};

}  // namespace latchkey::http
