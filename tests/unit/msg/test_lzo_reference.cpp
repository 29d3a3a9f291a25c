// Our LZO1X codec against liblzo2, the reference (Linux builds only; liblzo2
// is linked into no shipped program): each decodes the other's streams.
#if VELTROY_HAVE_LZO2
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <vector>

#include "codec_test_data.h"
#include "msg/lzo.h"

namespace veltroy {
namespace {

using Bytes = std::vector<uint8_t>;

// Index 0 gives text, 1 random bytes, 2 one long run, and the remaining index the tests use, 3, a
// mix of random bytes and text.
Bytes Inputs(int i) {
  switch (i) {
    case 0:
      return testdata::Text(300000);
    case 1:
      return testdata::Random(70000);
    case 2:
      return Bytes(50000, 'z');
    default: {
      Bytes far = testdata::Random(30000, 2);
      Bytes t = testdata::Text(5000, 2);
      far.insert(far.end(), t.begin(), t.end());
      far.insert(far.end(), far.begin(), far.begin() + 30000);
      return far;
    }
  }
}

TEST(LzoReference, OurDecoderReadsLiblzoStreams) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  for (int i = 0; i < 4; ++i) {
    const Bytes in = Inputs(i);
    for (bool best : {false, true}) {
      // Four bytes for the size prefix, then the worst-case growth of LZO1X. For the 70000 random
      // bytes this is 4 + 70000 + 4375 + 64 + 3 = 74446.
      Bytes p(4 + in.size() + in.size() / 16 + 64 + 3);
      std::vector<unsigned char> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
      lzo_uint n = 0;
      ASSERT_EQ(best ? lzo1x_999_compress(in.data(), in.size(), p.data() + 4, &n, work.data())
                     : lzo1x_1_compress(in.data(), in.size(), p.data() + 4, &n, work.data()),
                LZO_E_OK);
      // The prefix is the unpacked size, low byte first: 300000 is 0x493E0 and becomes E0 93 04
      // 00.
      for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(in.size() >> (8 * k));
      p.resize(4 + n);
      // Input that does not compress can give a stream longer than itself, so the larger of the
      // two sizes is taken.
      Bytes out(std::max(in.size(), p.size()));
      int32_t produced = 0;
      EXPECT_TRUE(LzoDecompress(p.data(), static_cast<int32_t>(p.size()), out.data(), static_cast<int32_t>(out.size()),
                                produced))
          << i << best;
      out.resize(static_cast<size_t>(produced));
      EXPECT_EQ(out, in) << i << best;
    }
  }
}

TEST(LzoReference, LiblzoReadsOurStreams) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  for (int i = 0; i < 4; ++i) {
    const Bytes in = Inputs(i);
    Bytes p(LzoCompressBound(in.size()));
    p.resize(LzoCompress(in.data(), in.size(), p.data(), p.size()));
    // The next step skips four bytes; a shorter result would make the size wrap around.
    ASSERT_GT(p.size(), 4u);
    Bytes out(in.size());
    // On entry n is the room in out, which the safe decoder does not exceed.
    lzo_uint n = out.size();
    EXPECT_EQ(lzo1x_decompress_safe(p.data() + 4, p.size() - 4, out.data(), &n, nullptr), LZO_E_OK) << i;
    EXPECT_EQ(out, in) << i;
  }
}

}  // namespace
}  // namespace veltroy
#endif
