// A text that is either owned or shared with whoever else holds it (an
// answer served from the response cache shares the cache's text instead of
// copying tens of megabytes out of it). Either way it reads the same; it is
// replaced whole, never changed in place, so a shared text stays as its
// owners wrote it. Any thread; the shared text is never written.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zelph {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : owned_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(std::string_view text) : owned_(text) {}        // NOLINT(google-explicit-constructor)
  SharedText(const char* text) : owned_(text) {}             // NOLINT(google-explicit-constructor)

  // A text read in place from `text`, which stays alive while this does.
  static SharedText share(std::shared_ptr<const std::string> text) {
    SharedText out;
    if (text) out.shared_ = std::move(text);
    return out;
  }

  const std::string& str() const& { return shared_ ? *shared_ : owned_; }
  std::string_view view() const { return str(); }
  operator const std::string&() const& { return str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const& { return str(); }    // NOLINT(google-explicit-constructor)
  // Reading an expiring text as a string would copy it where a move was
  // meant (say take() instead), and a view of it would dangle.
  operator const std::string&() && = delete;
  operator std::string_view() && = delete;

  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  const char* data() const { return str().data(); }
  bool shared() const { return shared_ != nullptr; }

  // The text as a string of its own: moved out when owned, copied when
  // shared. Leaves this empty.
  std::string take() && {
    std::string out = shared_ ? std::string(*shared_) : std::move(owned_);
    shared_.reset();
    owned_.clear();
    return out;
  }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
};

}  // namespace zelph
