// A text placed right before a page that may not be touched, so that a read past its end
// faults at once in every build, inside libraries that no sanitizer sees too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

class GuardedText {
 public:
  // The bytes of text, ending at the guard page; with terminated, a NUL is the last of them.
  GuardedText(std::string_view text, bool terminated) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = text.size() + (terminated ? 1 : 0);
    const size_t pages = (length + page_ - 1) / page_ + 1;
    size_ = pages * page_;
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    base_ = static_cast<char*>(mapped);
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
    text_ = base_ + size_ - page_ - length;
    std::memcpy(text_, text.data(), text.size());
    if (terminated) text_[text.size()] = '\0';
    length_ = text.size();
  }
  ~GuardedText() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;

  bool Ready() const { return base_ != nullptr; }
  const char* Data() const { return text_; }
  std::string_view View() const { return std::string_view(text_, length_); }

 private:
  char* base_ = nullptr;
  char* text_ = nullptr;
  size_t page_ = 0;
  size_t size_ = 0;
  size_t length_ = 0;
};
