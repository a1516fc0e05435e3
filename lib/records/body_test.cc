/*
 * Checks ReadAll against a scripted reader that controls the piece size, the size hint and the
 * point of failure. The first test varies body size, hint and piece and expects the same bytes
 * back each time. The second expects an error for a body over the limit, and the reader's own
 * error passed on unchanged.
 */
#include "lib/records/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/error.h"

namespace lib::records {
namespace {

// Bytes in pieces of at most `piece`, a size hint of its own choosing, and
// optionally a failure once `fail_at` bytes were read.
class PieceBody final : public BodyReader {
 public:
  PieceBody(std::string bytes, size_t piece, size_t hint, size_t fail_at = std::string::npos)
      : bytes_(std::move(bytes)), piece_(piece), hint_(hint), fail_at_(fail_at) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    // Checked before copying, so a piece that crosses fail_at_ is still delivered whole and the
    // next read fails. At the end of bytes_ the minimum below is 0, which signals the end of the
    // body.
    if (pos_ >= fail_at_) return lib::Fail(lib::NewError("peer went away"));
    size_t k = std::min({n, piece_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}
  size_t SizeHint() const override { return hint_; }

 private:
  std::string bytes_;
  size_t piece_, hint_, fail_at_, pos_ = 0;
};

std::string Filler(size_t n) {
  std::string s(n, '\0');
  // The pattern repeats every 23 bytes, which does not divide 16384, so a block of that size lost
  // or repeated inside the body changes the text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(ReadAllTest, WholeBodyWhateverTheHintAndThePieces) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
    const std::string want = Filler(size);
    // No hint, the exact size, too little, too much.
    for (size_t hint : {size_t{0}, size, size_t{1}, size * 2 + 5}) {
      for (size_t piece : {size_t{1} << 30, size_t{7}}) {
        if (piece == 7 && size > 20000) continue;
        PieceBody body(want, piece, hint);
        auto got = ReadAll(body, 1 << 20);
        ASSERT_TRUE(got) << size << " " << hint << " " << piece;
        EXPECT_EQ(*got, want) << size << " " << hint << " " << piece;
      }
    }
  }
}

TEST(ReadAllTest, LimitAndReaderFailures) {
  const std::string want = Filler(50000);
  for (size_t hint : {size_t{0}, want.size()}) {
    PieceBody exact(want, 1 << 30, hint);
    auto got = ReadAll(exact, want.size());
    ASSERT_TRUE(got) << hint;
    EXPECT_EQ(*got, want);
    // Each limit is below the 50000 bytes, and the error must be the same with and without a hint.
    for (size_t limit : {want.size() - 1, size_t{0}, size_t{16384}}) {
      PieceBody over(want, 1 << 30, hint);
      auto err = ReadAll(over, limit);
      ASSERT_FALSE(err) << hint << " " << limit;
      EXPECT_EQ(err.error().Text(), "http: request body too large");
    }
    // Pieces of at most 1000 bytes reach 30000 before the body ends.
    PieceBody broken(want, 1000, hint, 30000);
    auto err = ReadAll(broken, 1 << 20);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().Text(), "peer went away");
  }
  // Nothing at all under a limit of nothing.
  PieceBody empty("", 1, 0);
  auto got = ReadAll(empty, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

}  // namespace
}  // namespace lib::records
