/*
 * Builds error chains and prints them: wrapping turns the old message into the first cause of a
 * new error, and both printers walk the causes from the outermost inward.
 */
#include "util/error.hpp"

#include <fmt/format.h>

namespace zelph {

Error Error::context(std::string outer) const& {
  Error e(std::move(outer));
  e.causes_.reserve(causes_.size() + 1);
  // The old message goes in ahead of its causes: "b" caused by "a", wrapped in "c", has the causes
  // "b", "a".
  e.causes_.push_back(message_);
  e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
  e.class_ = class_;
  return e;
}

Error Error::context(std::string outer) && {
  Error e(std::move(outer));
  e.causes_.reserve(causes_.size() + 1);
  e.causes_.push_back(std::move(message_));
  for (auto& c : causes_) e.causes_.push_back(std::move(c));
  e.class_ = std::move(class_);
  return e;
}

std::string Error::chain_text() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

namespace {

// Appends `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.append(text, start, std::string::npos);
      return;
    }
    // The line break is copied with its line, so the blanks start the next one.
    out.append(text, start, nl - start + 1);
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      append_indented(out, causes_[0], 4);
    } else {
      for (size_t i = 0; i < causes_.size(); ++i) {
        // Five columns for the index plus ": " make seven, the indent that aligns continuation
        // lines below.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes_[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace zelph
