/*
 * Packs known texts, unpacks them again, and checks bytes, counts and error texts on the way. Most
 * inputs come from three helpers: a one-shot gzip, a generator of compressible text and a
 * zlib-wrapped stream. Tables of cases then cut, join or patch those streams and run them through
 * an Inflater, often both whole and in small pieces, because the result must not depend on how the
 * input is split. The last tests use real files in a temporary directory and a compression level
 * that zlib refuses.
 */
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform::gzip {
namespace {

using ::testing::StartsWith;

// data as one gzip member; a failure fails the test.
std::string gzipped(std::string_view data, int level = kDefaultLevel) {
  auto out = Compress(data, level);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : std::string();
}

// Text that compresses, long enough to span several of the facility's 64-KiB chunks.
std::string sample(size_t n) {
  // The factor scrambles the numbers: the lines start with 0, 919, 838 and 757, and the pattern
  // repeats after 1000 lines. The last line is cut so that the size is exactly n.
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

// A zlib-wrapped (not gzip) stream, as zlib's compress() makes it.
std::string zlibWrapped(std::string_view data) {
  // compressBound gives the worst case; compress then puts the real length into size, and the
  // string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(Gzip, RoundTripsAtEveryLevelAndPieceSize) {
  for (const std::string& text : {std::string(), std::string("x"), sample(300'000)}) {
    for (int level : {kBestSpeed, kDefaultLevel, kBestCompression}) {
      // The last piece size takes each text in one call. The + 1 keeps the step above zero for the
      // empty text, whose packed form is not empty and would otherwise be walked forever.
      for (size_t piece : {size_t{1}, size_t{4096}, text.size() + 1}) {
        if (piece == 1 && text.size() > 1000) continue;  // byte by byte only for the short ones
        Deflater d(level);
        std::string packed;
        for (size_t at = 0; at < text.size(); at += piece) {
          ASSERT_FALSE(d.Write(std::string_view(text).substr(at, piece), packed));
        }
        ASSERT_FALSE(d.Finish(packed));
        // How the input was split must not show in the compressed bytes: 300,000 bytes in 74
        // pieces of up to 4096 give the same member as one call.
        EXPECT_EQ(packed, gzipped(text, level));
        auto in = Inflater::New();
        ASSERT_TRUE(in.ok()) << in.error().Message();
        std::string out;
        for (size_t at = 0; at < packed.size(); at += piece) {
          ASSERT_FALSE(in->Write(std::string_view(packed).substr(at, piece), out));
        }
        ASSERT_FALSE(in->Finish());
        EXPECT_FALSE(in->Full());
        EXPECT_EQ(out, text) << "level " << level << ", pieces of " << piece;
        // Produced counts decompressed bytes, not the packed ones that went in.
        EXPECT_EQ(in->Produced(), text.size());
      }
    }
  }
}

TEST(Gzip, HeaderIsTheSameEverywhere) {
  const std::string packed = gzipped("same bytes");
  // A gzip header is at least 10 bytes long; the checks below index into it, so a shorter result
  // has to stop the test here.
  ASSERT_GE(packed.size(), 10u);
  // The explicit length of 4 keeps the zero flags byte, at which a plain literal would end.
  EXPECT_EQ(packed.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));  // no name or comment
  EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));                // modification time 0
  EXPECT_EQ(static_cast<unsigned char>(packed[9]), 255);               // operating system unknown
}

// One limit set against an output of 200,000 bytes; exceeded says whether that output goes past
// it.
struct LimitCase {
  const char* name;
  size_t limit;
  bool exceeded;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GzipLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GzipLimit, StopsExactlyAtTheLimit) {
  const LimitCase& c = GetParam();
  const std::string text = sample(200'000);
  const std::string packed = gzipped(text);
  // Whole, and in pieces: the bound counts all the output, not one call's.
  for (size_t piece : {packed.size(), size_t{777}}) {
    auto in = Inflater::New({.limit = c.limit});
    ASSERT_TRUE(in.ok()) << in.error().Message();
    std::string out;
    // Stops feeding once the limit is hit, as a caller would; the rest of packed is never offered
    // in this loop.
    for (size_t at = 0; at < packed.size() && !in->Full(); at += piece) {
      ASSERT_FALSE(in->Write(std::string_view(packed).substr(at, piece), out))
          << "reaching the limit is no error";
    }
    EXPECT_FALSE(in->Finish()) << "a stream the limit stopped is not cut";
    EXPECT_EQ(in->Full(), c.exceeded);
    // Limit 0 expects the whole text. For 200,001 substr stops at the end of the text, so the same
    // expression covers a limit above the output.
    EXPECT_EQ(out, text.substr(0, c.limit == 0 ? text.size() : c.limit));
    if (c.exceeded) {
      std::string more;
      // Offers a complete new stream to a stopped Inflater: it has to be ignored without an error
      // and without output.
      EXPECT_FALSE(in->Write(packed, more));
      EXPECT_TRUE(in->Full()) << "it stays stopped";
      EXPECT_EQ(more, "");
    }
  }
  // The one-shot call sees the same limit but has to turn it into an error, since its caller has
  // no Full() to ask.
  auto whole = Decompress(packed, {.limit = c.limit});
  EXPECT_EQ(!whole.ok(), c.exceeded);
  if (c.exceeded) {
    EXPECT_EQ(whole.error().Message(),
              "gzip: inflate: output over the limit of " + std::to_string(c.limit) + " bytes");
  }
}

// 200,000 and 199,999 sit on either side of the edge: output equal to the limit is whole, and one
// byte more than the limit is not.
INSTANTIATE_TEST_SUITE_P(Table, GzipLimit,
                         ::testing::Values(LimitCase{"NoLimit", 0, false},
                                           LimitCase{"ExactlyTheOutput", 200'000, false},
                                           LimitCase{"OneBelowTheOutput", 199'999, true},
                                           LimitCase{"OneByte", 1, true},
                                           LimitCase{"Above", 200'001, false}),
                         [](const auto& info) { return info.param.name; });

// A good member that the tables below extend, cut and patch. Its last 8 bytes are the trailer: 4
// of checksum, then 4 of length.
const std::string kAbc = gzipped("abc");

// An input that starts with the 3 bytes of "abc" and is read with a limit of 3.
struct BoundaryCase {
  const char* name;
  std::string input;
  bool full;
  std::string message;  // the error of Write, then Finish; empty for none
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class GzipLimitAtAMemberEnd : public ::testing::TestWithParam<BoundaryCase> {};

// The limit falls exactly where the first member ends: what follows decides. More output
// fills the limit; data that is no member, or a member cut short, is still their failure.
TEST_P(GzipLimitAtAMemberEnd, OnlyMoreOutputFillsIt) {
  const BoundaryCase& c = GetParam();
  // In single bytes, the first member's end and what follows it arrive in different Write calls,
  // so the decision has to survive from one call to the next.
  for (size_t piece : {c.input.size(), size_t{1}}) {
    auto in = Inflater::New({.limit = 3});
    ASSERT_TRUE(in.ok()) << in.error().Message();
    std::string out;
    Error err;
    for (size_t at = 0; at < c.input.size() && !err && !in->Full(); at += piece) {
      err = in->Write(std::string_view(c.input).substr(at, piece), out);
    }
    // Finish is asked only when Write gave no error, so err holds the first failure of the two.
    if (!err) err = in->Finish();
    EXPECT_EQ(err.Message(), c.message) << "pieces of " << piece;
    EXPECT_EQ(in->Full(), c.full) << "pieces of " << piece;
    // The same in every case: whatever follows the first member, nothing of it may reach the
    // output.
    EXPECT_EQ(out, "abc");
  }
}

// An empty member adds nothing, so 3 + 0 does not pass the limit, while "d" would make 4 and fills
// it. The cut member is 5 bytes of header: it gives no output, so the limit stays untouched and
// Finish finds the member still open.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipLimitAtAMemberEnd,
    ::testing::Values(BoundaryCase{"NothingAfter", kAbc, false, ""},
                      BoundaryCase{"AnEmptyMember", kAbc + gzipped(""), false, ""},
                      BoundaryCase{"AnotherMember", kAbc + gzipped("d"), true, ""},
                      BoundaryCase{"Garbage", kAbc + "junk", false,
                                   "gzip: inflate: incorrect header check"},
                      BoundaryCase{"ACutMember", kAbc + gzipped("d").substr(0, 5), false,
                                   "gzip: unexpected EOF"}),
    [](const auto& info) { return info.param.name; });

// The call that fails: Write for corrupt data, Finish for a cut stream.
enum class Step { kWrite, kFinish };

// A bad stream and all that it should show: which call fails, the full text, the cause under it
// and the output that came first. An empty reason stands for an error without a cause.
struct BadInputCase {
  const char* name;
  std::string input;
  InflateOptions options;
  Step step;
  std::string message;
  std::string reason;  // the error's cause
  std::string output;  // what was given before the failure
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class GzipBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(GzipBadInput, FailsWithItsText) {
  const BadInputCase& c = GetParam();
  auto in = Inflater::New(c.options);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  std::string out;
  Error err = in->Write(c.input, out);
  // Pins down the failing call: Write must fail for kWrite cases and must succeed for kFinish
  // ones.
  EXPECT_EQ(bool(err), c.step == Step::kWrite);
  if (!err) err = in->Finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), c.message);
  EXPECT_EQ(err.Cause().Message(), c.reason);
  EXPECT_FALSE(in->Full());
  EXPECT_EQ(out, c.output);
  // Both calls are repeated on the failed stream, because an error has to stick whichever of them
  // found it.
  EXPECT_EQ(in->Finish().Message(), c.message) << "a failed stream keeps its error";
  std::string more;
  EXPECT_EQ(in->Write(c.input, more).Message(), c.message) << "and takes nothing more";
  EXPECT_EQ(more, "");
  // The one-shot call gives the same message, but no output, not even the part decoded before the
  // failure.
  auto whole = Decompress(c.input, c.options);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().Message(), c.message);
}

// The first deflate block (right after the 10-byte header) of a type that does not exist.
std::string corrupted() {
  std::string gz = gzipped(sample(1000));
  // Deflate reads a byte from its low bit: in binary 111, the first 1 marks the last block and the
  // other two make type 3, which is reserved.
  gz[10] = 0x07;  // last block, type 3
  return gz;
}

// "Truncated" loses the 4 length bytes, so the text is decoded but the trailer never ends.
// "WrongChecksum" replaces the 4 bytes before them; the mismatch is found only after "abc" has
// been given. "GarbageAfterAMember" fails with the same words as "NotGzip", since with
// Members::kMany the bytes after a member are read as a new header.
INSTANTIATE_TEST_SUITE_P(
    Table, GzipBadInput,
    ::testing::Values(
        BadInputCase{"NotGzip",
                     "not gzip at all",
                     {},
                     Step::kWrite,
                     "gzip: inflate: incorrect header check",
                     "incorrect header check",
                     ""},
        BadInputCase{"ZlibWhereGzipIsWanted",
                     zlibWrapped("abc"),
                     {},
                     Step::kWrite,
                     "gzip: inflate: incorrect header check",
                     "incorrect header check",
                     ""},
        BadInputCase{"CorruptBlock",
                     corrupted(),
                     {},
                     Step::kWrite,
                     "gzip: inflate: invalid block type",
                     "invalid block type",
                     ""},
        BadInputCase{"Truncated",
                     kAbc.substr(0, kAbc.size() - 4),
                     {},
                     Step::kFinish,
                     "gzip: unexpected EOF",
                     "",
                     "abc"},
        BadInputCase{
            "CutInTheHeader", kAbc.substr(0, 3), {}, Step::kFinish, "gzip: unexpected EOF", "", ""},
        BadInputCase{"WrongChecksum",
                     kAbc.substr(0, kAbc.size() - 8) + "\1\2\3\4" + kAbc.substr(kAbc.size() - 4),
                     {},
                     Step::kWrite,
                     "gzip: inflate: incorrect data check",
                     "incorrect data check",
                     "abc"},
        BadInputCase{"GarbageAfterAMember",
                     kAbc + "junk",
                     {},
                     Step::kWrite,
                     "gzip: inflate: incorrect header check",
                     "incorrect header check",
                     "abc"},
        BadInputCase{"SecondMemberWhereOneIsWanted",
                     kAbc + kAbc,
                     {.members = Members::kOne},
                     Step::kWrite,
                     "gzip: inflate: data after the end of the stream",
                     "data after the end of the stream",
                     "abc"},
        // A zlib header asking for a preset dictionary: zlib stops without words of its own.
        BadInputCase{"ZlibWithADictionary",
                     std::string("\x78\xbb\0\0\0\1", 6),
                     {.wrapper = Wrapper::kGzipOrZlib},
                     Step::kWrite,
                     "gzip: inflate: need dictionary",
                     "",
                     ""},
        BadInputCase{"EmptyWhereOneIsWanted",
                     "",
                     {.members = Members::kOne},
                     Step::kFinish,
                     "gzip: unexpected EOF",
                     "",
                     ""}),
    [](const auto& info) { return info.param.name; });

TEST(Gzip, ConcatenatedMembersDecodeToTheirConcatenation) {
  // The empty member in the middle gives no output and must neither end the stream nor disturb the
  // member after it.
  const std::string both = gzipped("first ") + gzipped("") + gzipped("second");
  // Byte by byte too: a member may end exactly where a piece does.
  for (size_t piece : {both.size(), size_t{1}}) {
    auto in = Inflater::New();
    ASSERT_TRUE(in.ok()) << in.error().Message();
    std::string out;
    for (size_t at = 0; at < both.size(); at += piece) {
      ASSERT_FALSE(in->Write(std::string_view(both).substr(at, piece), out));
    }
    ASSERT_FALSE(in->Finish());
    EXPECT_EQ(out, "first second");
  }
  // With the default Members::kMany no member at all is a valid stream, unlike the
  // "EmptyWhereOneIsWanted" case above.
  auto empty = Decompress("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Gzip, GzipOrZlibReadsEitherMemberInTurn) {
  // The zlib member comes first, so the wrapper has to be detected again for the second one.
  const std::string mixed = zlibWrapped("zlib, ") + gzipped("then gzip");
  auto out = Decompress(mixed, {.wrapper = Wrapper::kGzipOrZlib});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "zlib, then gzip");
  // With the default gzip-only wrapper the same bytes fail at the first header.
  EXPECT_THAT(Decompress(mixed).error().Message(), StartsWith("gzip: inflate: "));
}

TEST(Gzip, CompressFileWritesOneMemberOfTheRestOfTheSource) {
  testsupport::TempDir dir;
  // More than two 64-KiB buffers, so that the copy loop has to go round several times.
  const std::string text = sample(150'000);
  {
    // The inner scope ends this handle before the file is opened again for reading.
    auto f =
        fs::File::Open(dir.File("src"), fs::OpenFlags::WriteOnly | fs::OpenFlags::Create, 0644);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Write(text).err);
  }
  auto src = fs::File::Open(dir.File("src"), fs::OpenFlags::ReadOnly, 0);
  auto dst =
      fs::File::Open(dir.File("dst.gz"), fs::OpenFlags::WriteOnly | fs::OpenFlags::Create, 0644);
  ASSERT_TRUE(src.ok() && dst.ok());
  ASSERT_FALSE(CompressFile(*src, *dst));
  // CompressFile leaves its files open, so the test closes dst before reading it back by another
  // way.
  ASSERT_FALSE(dst->Close());
  std::ifstream file(dir.File("dst.gz"), std::ios::binary);
  // The braces make this a variable; with parentheses around plain declarations it could be read
  // as a function. The empty {} is the end-of-stream iterator.
  const std::string packed{std::istreambuf_iterator<char>(file), {}};
  // Reading the source buffer by buffer must give the same bytes as compressing it in one call.
  EXPECT_EQ(packed, gzipped(text));
  // Members::kOne also proves that the file holds a single member with nothing after it.
  auto plain = Decompress(packed, {.members = Members::kOne});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, text);
}

TEST(Gzip, CompressFileGivesTheFilesErrors) {
  testsupport::TempDir dir;
  // A source that is not open (its open failed, or it was closed) fails the first read.
  fs::File notOpen;
  auto dst =
      fs::File::Open(dir.File("dst.gz"), fs::OpenFlags::WriteOnly | fs::OpenFlags::Create, 0644);
  ASSERT_TRUE(dst.ok());
  // The file was never given a path, hence the gap between "read" and the colon.
  EXPECT_EQ(CompressFile(notOpen, *dst).Message(), "read : file already closed");

  // A destination that takes no writes.
  auto src = fs::File::Open(dir.File("dst.gz"), fs::OpenFlags::ReadOnly, 0);
  // The failed call above wrote nothing, so this source is empty. The first write is then the one
  // after Finish, which carries the header and trailer of an empty member, and it meets a handle
  // opened only for reading.
  auto readOnly = fs::File::Open(dir.File("dst.gz"), fs::OpenFlags::ReadOnly, 0);
  ASSERT_TRUE(src.ok() && readOnly.ok());
  EXPECT_THAT(CompressFile(*src, *readOnly).Message(), StartsWith("write " + dir.File("dst.gz")));
}

TEST(Gzip, BadLevelIsADeflateError) {
  // A constructor has no way to return an error, so the refused level shows up in the first Write
  // and again in Finish.
  Deflater d(42);
  std::string out;
  EXPECT_EQ(d.Write("x", out).Message(), "gzip: deflateInit2: stream error");
  EXPECT_EQ(d.Finish(out).Message(), "gzip: deflateInit2: stream error");
  EXPECT_EQ(out, "");
  // Compress passes on the error of its first Write, so the text is the same.
  auto whole = Compress("x", 42);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().Message(), "gzip: deflateInit2: stream error");
}

}  // namespace
}  // namespace platform::gzip
