// Texts read by many holders without copies. SharedText is either owned or
// shared with whoever else holds it (an answer served from the response
// cache shares the cache's text instead of copying tens of megabytes out of
// it); FrozenText is always shared, written once (a learned route's
// templates, which every call it serves refers to). Either way a text reads
// the same; it is replaced whole, never changed in place, so a shared text
// stays as its owners wrote it. Any thread; the shared text is never
// written.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zelph {

// How a text reads, the same for both kinds: through the holder's str().
template <typename Text>
class ReadsAsText {
 public:
  std::string_view view() const { return self().str(); }
  operator const std::string&() const& { return self().str(); }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const& { return self().str(); }    // NOLINT(google-explicit-constructor)
  // Reading an expiring text as a string would copy it where a move was
  // meant, and a view of it would dangle (when it held the last count).
  operator const std::string&() && = delete;
  operator std::string_view() && = delete;

  size_t size() const { return self().str().size(); }
  bool empty() const { return self().str().empty(); }
  const char* data() const { return self().str().data(); }

  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

 private:
  const Text& self() const { return static_cast<const Text&>(*this); }
};

class SharedText : public ReadsAsText<SharedText> {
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
  bool shared() const { return shared_ != nullptr; }

  // The text as a string of its own: moved out when owned, copied when
  // shared. Leaves this empty.
  std::string take() && {
    std::string out = shared_ ? std::string(*shared_) : std::move(owned_);
    shared_.reset();
    owned_.clear();
    return out;
  }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
};

// A text written once and shared by every copy: a copy costs a count, never
// the text's bytes. Empty reads as "" and holds nothing.
class FrozenText : public ReadsAsText<FrozenText> {
 public:
  FrozenText() = default;
  FrozenText(std::string text)  // NOLINT(google-explicit-constructor): a text is its words
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  FrozenText(std::string_view text) : FrozenText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  FrozenText(const char* text) : FrozenText(std::string(text)) {}       // NOLINT(google-explicit-constructor)

  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  // What the holders share: the same for every copy of one text, null when
  // empty; and how many hold it.
  const void* identity() const { return text_.get(); }
  long use_count() const { return text_.use_count(); }

  friend bool operator==(const FrozenText& a, const FrozenText& b) {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  friend bool operator==(const FrozenText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const FrozenText& a, const char* b) { return a.view() == b; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace zelph
