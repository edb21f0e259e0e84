// TEMP STUB
#pragma once
#include <optional>
#include <string>
#include <string_view>
namespace latchkey::http {
enum class BindState { More, Done, Failed };
class JsonMemberBinder { public: explicit JsonMemberBinder(std::string_view) {} BindState feed(std::string_view) { return BindState::More; } BindState finish() { return BindState::Failed; } std::optional<std::string> value() const { return {}; } };
class XmlElementBinder { public: explicit XmlElementBinder(std::string_view) {} BindState feed(std::string_view) { return BindState::More; } BindState finish() { return BindState::Failed; } std::optional<std::string> value() const { return {}; } };
}
