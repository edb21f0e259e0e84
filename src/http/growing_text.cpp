/*
 * Manages a realloc-backed byte block whose capacity follows the text it holds.
 */
#include "http/growing_text.hpp"

#include <cstring>
#include <new>

namespace latchkey::http {

void GrowingText::append(std::string_view bytes, std::size_t cap) {
  const std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    // With 1000 bytes held in a full block and a cap of 1200, appending 100 tries 1500, then
    // settles on 1200.
    std::size_t grown = capacity_ + capacity_ / 2;
    if (grown > cap) grown = cap;
    resize(grown > need ? grown : need);
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
}

void GrowingText::releaseSlack() {
  if (capacity_ > size_) {
    // realloc to zero bytes may return null, which resize() would report as out of memory.
    if (size_ == 0) {
      clear();
    } else {
      resize(size_);
    }
  }
}

void GrowingText::clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void GrowingText::resize(std::size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  // On failure data_ still owns the old block, so nothing leaks.
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

}  // namespace latchkey::http
