// TEMP STUB
#include "http/log.hpp"
#include <unistd.h>
namespace latchkey::http {
void Logger::error(std::string_view m, std::source_location) { std::string s = "ERROR " + std::string(m) + "\n"; (void)!::write(fd_, s.data(), s.size()); }
void Logger::fatal(std::string_view m, std::source_location) { std::string s = "{\"level\":\"FATAL\",\"message\":\"" + std::string(m) + "\"}\n"; (void)!::write(fd_, s.data(), s.size()); }
void Logger::plain(std::string_view m) { std::string s = prefix_ + ": " + std::string(m) + "\n"; (void)!::write(fd_, s.data(), s.size()); }
}
