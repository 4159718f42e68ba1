/*
 * Appends JSON tokens to one string as the caller walks its data, with no tree in between. Keys,
 * values and opening brackets first go through separate(), which decides on the comma, line break
 * and indentation from a stack of open containers and a flag set by key(). Begin and end calls
 * must pair up, and the text is complete once the outermost container is closed.
 */
#ifndef OXEL_APPS_OXEL_JSON_H
#define OXEL_APPS_OXEL_JSON_H

// Builds one indented JSON document. Keys are written by the caller in
// object context; values follow their key or stand in arrays.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

namespace oxeltool {

// For example beginObject(), key("a").value(1), endObject() gives an opening brace, a line with
// two spaces and "a": 1, and a closing brace followed by a newline.
class JsonWriter {
 public:
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  JsonWriter& key(const char* name) {
    separate();
    quote(name);
    out_ += ": ";
    afterKey_ = true;
    return *this;
  }

  void value(const std::string& text) {
    separate();
    quote(text);
  }
  // Without this overload a string literal would convert to bool, a built-in conversion, in
  // preference to std::string, and print as true.
  void value(const char* text) { value(std::string(text)); }
  void value(bool b) { raw(b ? "true" : "false"); }
  void value(int64_t v) { raw(std::to_string(v)); }
  void value(uint64_t v) { raw(std::to_string(v)); }
  // The 32-bit overloads keep a plain int or unsigned argument from being ambiguous between the
  // wider types, bool and double.
  void value(int32_t v) { value(int64_t{v}); }
  void value(uint32_t v) { value(uint64_t{v}); }
  // Finite numbers in the shortest form that reads back the same; NaN and
  // infinities (which JSON lacks) as null.
  void value(double v) {
    if (!std::isfinite(v)) {
      null();
      return;
    }
    char text[32];
    // 17 significant digits are enough for any double to read back exactly, so this is the
    // fallback. The loop then looks for fewer: 0.1 already succeeds with one digit.
    snprintf(text, sizeof text, "%.17g", v);
    for (int precision = 1; precision < 17; ++precision) {
      char shorter[32];
      snprintf(shorter, sizeof shorter, "%.*g", precision, v);
      if (strtod(shorter, nullptr) == v) {
        snprintf(text, sizeof text, "%s", shorter);
        break;
      }
    }
    raw(text);
  }
  void null() { raw("null"); }

  const std::string& text() const { return out_; }

 private:
  void raw(const std::string& token) {
    separate();
    out_ += token;
  }

  // Commas and line breaks before every member but the value after a key.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    // At top level there is no container, so the first bracket gets no line break.
    if (!hasMember_.empty()) {
      if (hasMember_.back()) out_ += ',';
      hasMember_.back() = true;
      out_ += '\n';
      out_.append(2 * hasMember_.size(), ' ');
    }
  }

  void open(char bracket) {
    separate();
    out_ += bracket;
    hasMember_.push_back(false);
  }

  void close(char bracket) {
    const bool any = hasMember_.back();
    // Popped before indenting, so the bracket lines up with the line that opened its container.
    // Needs an open container; an empty one closes on the same line, as {}.
    hasMember_.pop_back();
    if (any) {
      out_ += '\n';
      out_.append(2 * hasMember_.size(), ' ');
    }
    out_ += bracket;
    if (hasMember_.empty()) out_ += '\n';
  }

  void quote(const std::string& text) {
    out_ += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative: they fail the control character
    // test and pass through unchanged.
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out_ += escaped;
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  std::string out_;
  // One entry per open container, innermost last: whether it has a member yet. Its size is also
  // the indentation depth.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

}  // namespace oxeltool

#endif
