// TEMP STUB
#pragma once
#include <source_location>
#include <string>
#include <string_view>
namespace latchkey::http {
class Logger {
 public:
  Logger(int fd, bool colour, std::string prefix) : fd_(fd), colour_(colour), prefix_(std::move(prefix)) {}
  void error(std::string_view message, std::source_location where = std::source_location::current());
  void fatal(std::string_view message, std::source_location where = std::source_location::current());
  void plain(std::string_view diagnostic);
 private:
  int fd_; bool colour_; std::string prefix_;
};
}
