// A byte block that grows in place, for form text being received.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace latchkey::http {

// Bytes received for a form, held in one block that grows in place where it
// can: realloc moves a large block by remapping its pages, never by copying
// them, so a text being received costs about its own size at every moment
// (a vector's reallocation holds the old and the new block at once).
// append() may move the block, so a view of it lasts until the next append:
// FormFields and MultipartFields hand out views only once their body has been
// read whole, and keep offsets, not views, while it is still growing.
class GrowingText {
 public:
  GrowingText() = default;
  GrowingText(GrowingText&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  GrowingText& operator=(GrowingText&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~GrowingText() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Appends bytes, growing the block by half at a time but never beyond cap
  // (unless the bytes themselves need more).
  void append(std::string_view bytes, std::size_t cap);
  // Makes the block exactly as large as what it holds.
  void releaseSlack();
  // Gives the block back.
  void clear();

 private:
  void resize(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace latchkey::http
