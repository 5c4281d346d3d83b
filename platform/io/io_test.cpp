#include "platform/io/io.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Records what it is given; can be told to fail or to take fewer bytes.
class RecordingWriter : public Writer {
 public:
  std::string got;
  Error failWith;
  int64_t takeAtMost = -1;

  WriteResult Write(std::string_view p) override {
    if (failWith) return {0, failWith};
    std::string_view taken = takeAtMost >= 0 ? p.substr(0, static_cast<size_t>(takeAtMost)) : p;
    got.append(taken);
    return {static_cast<int64_t>(taken.size()), {}};
  }
};

TEST(MultiWriter, WritesToEveryWriterInOrder) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  MultiWriter w({a, b});
  WriteResult r = w.Write("line\r\n");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 6);
  EXPECT_EQ(a->got, "line\r\n");
  EXPECT_EQ(b->got, "line\r\n");
}

TEST(MultiWriter, StopsAtFirstErrorSoLaterWritersMissTheLine) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  a->failWith = Error::New("disk full");
  MultiWriter w({a, b});
  WriteResult r = w.Write("line\r\n");
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_EQ(b->got, "");
}

TEST(MultiWriter, ShortWriteWithoutErrorBecomesShortWriteError) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  a->takeAtMost = 2;
  MultiWriter w({a, b});
  WriteResult r = w.Write("line\r\n");
  EXPECT_EQ(r.err.Message(), "short write");
  EXPECT_EQ(r.n, 2);
  EXPECT_EQ(b->got, "");
}

}  // namespace
}  // namespace platform
