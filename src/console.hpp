// What the executable writes to its standard output besides the log: the
// usage (--help), the version, the banner, the started lines' colours and the
// refusal of a command line.
#pragma once

#include <string>
#include <string_view>

namespace latchkey {

// `text` in the terminal colour `code` ("31" red, "32" green, "34" blue)
// where `colour` is set, else as it is.
std::string paint(bool colour, std::string_view code, std::string_view text);

// The start-up banner: the name, the version and the project's address.
std::string banner(bool colour);

// Writes `text` to standard output; false if it could not all be written, so
// that a full disk or closed pipe shows in the exit status.
bool printAll(std::string_view text);

// --version and --help: each returns its exit status.
int printVersion();
int printUsage();

// A command line refused: `first`, its first argument, is named only where it
// is a `known` option, `further` the count of words after it. Returns the exit
// status, 2.
int refuseArguments(std::string_view first, bool known, int further);

}  // namespace latchkey
