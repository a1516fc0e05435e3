// A JSON document read once into a flat list of tokens, which the generated
// records read front to back without building a tree of values. Texts without
// escapes stay in the document; the others are unescaped into one buffer.
// The reading of a record from the tape only succeeds where its result is the
// tree's (see codec.h); anything else, a mismatch or a key given twice, is
// left to the tree, which gives the answer and its error text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/json.h"

namespace lib::records {

struct Tape {
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kKey, kArray, kObject };
  struct Token {
    // Texts: where the text starts (in the document, or in the buffer when
    // in_buffer). Containers: the index of the token after the container.
    uint32_t at = 0;
    // Texts: the length; containers: the number of elements or members.
    uint32_t size = 0;
    Kind kind = Kind::kNull;
    bool in_buffer = false;
  };
  std::vector<Token> tokens;
  std::string buffer;
  std::string_view doc;  // the document the tokens point into
};

// Parses the first JSON value of text into tape (text must outlive it). The
// same parser and the same failures as ParseFirstJSON. Offsets are 32 bits:
// texts of kMaxTapeText bytes at most.
inline constexpr size_t kMaxTapeText = uint32_t(-1);
lib::Error ParseFirstJSONTape(std::string_view text, Tape& tape);

class TapeReader {
 public:
  using Kind = Tape::Kind;
  explicit TapeReader(const Tape& tape) : tape_(tape) {}

  bool AtEnd() const { return pos_ >= tape_.tokens.size(); }
  Kind Peek() const { return tape_.tokens[pos_].kind; }
  bool At(Kind k) const { return pos_ < tape_.tokens.size() && tape_.tokens[pos_].kind == k; }
  // Steps over a null, true when there was one.
  bool TakeNull() {
    if (!At(Kind::kNull)) return false;
    ++pos_;
    return true;
  }
  // The text of the text token here (a string, a key or a number), stepping over it.
  std::string_view TakeText() { return Text(tape_.tokens[pos_++]); }
  // Enters the container here; its element or member count.
  size_t Enter() { return tape_.tokens[pos_++].size; }
  // Steps over one whole value.
  void Skip() {
    const Tape::Token& t = tape_.tokens[pos_];
    pos_ = t.kind == Kind::kArray || t.kind == Kind::kObject ? t.at : pos_ + 1;
  }
  // The value here as the tree holds it, stepping over it.
  JsonValue TakeValue();
  // True for null, or a list of nulls only.
  bool NullOrNullsOnly() const;

 private:
  std::string_view Text(const Tape::Token& t) const {
    return {(t.in_buffer ? tape_.buffer.data() : tape_.doc.data()) + t.at, t.size};
  }

  const Tape& tape_;
  size_t pos_ = 0;
};

// Marks field i of a record as read; false when it already was (a key given
// twice, whose last value the tree keeps).
inline bool FirstTime(uint64_t* seen, unsigned i) {
  const uint64_t bit = uint64_t{1} << (i % 64);
  if (seen[i / 64] & bit) return false;
  seen[i / 64] |= bit;
  return true;
}

}  // namespace lib::records
