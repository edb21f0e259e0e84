// Boost.JSON's implementation, compiled into the fuzz build (instead of linking
// the prebuilt library) so that the fuzzer sees coverage inside its parser.
#include <boost/json/src.hpp>
