#pragma once
// Fixed-room text, filled with printf formats: the system's messages are
// printf formats and never need the heap.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tembrel {

template <std::size_t N>
class TextBuffer {
 public:
  static constexpr std::size_t kRoom = N;  // characters, without the terminator

  const char* c_str() const { return text_; }
  bool empty() const { return text_[0] == '\0'; }
  std::size_t size() const { return std::strlen(text_); }
  void clear() { text_[0] = '\0'; }

  // Formats into the buffer; a longer result is cut at the room.
  __attribute__((format(printf, 2, 3))) void format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text_, sizeof text_, fmt, ap);
    va_end(ap);
  }
  void assign(const char* s) { format("%s", s); }
  template <std::size_t M>
  void assign(const TextBuffer<M>& other) { assign(other.c_str()); }

 private:
  char text_[N + 1] = {};
};

using ErrorText = TextBuffer<255>;

}  // namespace tembrel
