// TEMP STUB
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
namespace latchkey::http {
template <class F>
bool decodePairs(std::string_view text, F&& onPair) {
  bool ok = true;
  while (!text.empty()) {
    auto amp = text.find_first_of("&;");
    auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string n(pair.substr(0, eq)), v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    onPair(std::string_view(n), std::string_view(v));
  }
  return ok;
}
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  bool paramsOk = true;
  const std::string* param(std::string_view name) const {
    for (auto& p : params) if (p.first == name) return &p.second;
    return nullptr;
  }
};
std::optional<MediaType> parseMediaType(std::string_view contentType);
struct MultipartLimits {};
class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary, MultipartLimits limits = {}) : b_(std::move(boundary)) { (void)limits; }
  enum class State { More, Done, Failed };
  State feed(std::string_view) { return State::More; }
  State finish() { return State::Failed; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return f_; }
 private:
  std::string b_;
  std::vector<std::pair<std::string, std::string>> f_;
};
}
