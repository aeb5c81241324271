/*
 * Checks the hash functions against known test vectors, streaming against one-shot results, file
 * hashing including missing files and cancellation, random bytes, and hex encoding.
 */
#include "internal/platform/crypto.hpp"

#include <gtest/gtest.h>

#include "internal/platform/testutil_test.hpp"

namespace brindlecove::platform {
namespace {

struct Vector {
  std::string input;
  const char* sha1;
  const char* sha256;
};

// FIPS 180 examples plus the empty input and a million "a".
const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(CryptoTest, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(Sha1Hex(v.input), v.sha1);
    EXPECT_EQ(Sha256Hex(v.input), v.sha256);
    EXPECT_EQ(Sha256(v.input).size(), 32u);
    EXPECT_EQ(Sha1(v.input).size(), 20u);
  }
}

TEST(CryptoTest, StreamingMatchesOneShotAndRestartsAfterFinal) {
  const std::string data = kVectors[3].input;
  // Piece sizes of 7 and 65537 do not divide 1000000, so substr clamps the last piece and a short
  // final update is exercised; a size of 1 feeds one byte per call.
  for (size_t piece : {1u, 7u, 4096u, 65537u}) {
    Hasher h(HashAlgorithm::kSha256);
    for (size_t i = 0; i < data.size(); i += piece) h.Update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.FinalHex(), kVectors[3].sha256) << piece;
    // After Final the hasher is empty again.
    h.Update("abc");
    EXPECT_EQ(h.FinalHex(), kVectors[1].sha256);
  }
  Hasher s1(HashAlgorithm::kSha1);
  s1.Update("ab");
  s1.Update("c");
  EXPECT_EQ(s1.DigestSize(), 20u);
  EXPECT_EQ(s1.FinalHex(), kVectors[1].sha1);
}

TEST(CryptoTest, FileHash) {
  testutil::ScratchDir dir;
  std::string p = dir.Sub("data.bin");
  std::string content;
  // 600000 bytes span more than two of Sha256FileHex's 256 KiB reads (262144 twice, then 75712),
  // so the loop runs across several reads.
  for (int i = 0; i < 600000; ++i) content += static_cast<char>(i % 251);
  ASSERT_TRUE(WriteFile(p, content));
  auto h = Sha256FileHex(p);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, Sha256Hex(content));

  EXPECT_TRUE(base::Is(Sha256FileHex(dir.Sub("missing")).error(), ErrNotExist()));

  // Cancelling before the call makes the first context check fail, so the result is the
  // cancellation error and not a hash.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto c = Sha256FileHex(p, ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), base::ErrCanceled()));
}

TEST(CryptoTest, RandomBytes) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws that differ show the bytes come from the random source rather
  // than from a fixed value.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
  // A zero-byte request succeeds with an empty string.
  EXPECT_EQ(RandomBytes(0)->size(), 0u);
}

TEST(CryptoTest, HexEncode) {
  // Each byte maps to two digits including a leading zero, so four bytes give eight digits.
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace brindlecove::platform
