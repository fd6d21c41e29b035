// Warpgroup MMA through the emulator: SS m64n64k16 and RS m64n256k16 on tiles laid out by CuTe's
// own 128-byte-swizzled layouts, against a plain matrix product; then small faulty kernels, each of
// which must end with a diagnostic.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#include "core_harness.h"
#include "emu/gmma.h"
#include "emu/runtime.h"
#include "emu/wgmma.h"
#include "primitives/barrier.h"
#include "primitives/cp_async.h"
#include "primitives/device.h"
#include "primitives/gmma_desc.h"
#include "primitives/memory.h"
#include "primitives/wgmma.h"

namespace {

namespace prim = dapple::prim;
namespace GMMA = cute::SM90::GMMA;
using emu::gmma::accum_coord;
using emu::gmma::a_coord;

constexpr uint32_t kBase = emu::kDynamicWindowBase;  // window address of dynamic shared memory
const int kKernelKey = 0;

// Runs `body` on one block and returns the launch's status.
cudaError_t run(int threads, size_t smem, const std::function<void()>& body) {
  emu::clear();
  emu::func_set_attribute_max_dynamic_smem(&kKernelKey, int(smem));
  emu::launch("wgmma_test", threads, dim3(1), dim3(threads), smem, &kKernelKey, nullptr, 0, body);
  return emu::synchronize();
}

// Image of the dynamic shared memory: element (mn, k) of `layout` placed at byte `offset`.
struct SmemImage {
  std::vector<uint16_t> half;  // 2-byte words of the region

  explicit SmemImage(size_t bytes) : half(bytes / 2, 0) {}

  template <class Element, class Layout>
  void place(size_t offset, const Layout& layout, int mn_extent, int k_extent,
             const std::vector<float>& values /* [mn * k_extent + k] */) {
    auto tile = cute::make_tensor(
        cute::make_smem_ptr(reinterpret_cast<Element*>(uintptr_t(kBase + offset))), layout);
    for (int mn = 0; mn < mn_extent; ++mn)
      for (int k = 0; k < k_extent; ++k) {
        const uint32_t addr = uint32_t(reinterpret_cast<uintptr_t>(&tile(mn, k)));
        half[(addr - kBase) / 2] = Element(values[size_t(mn * k_extent + k)]).raw();
      }
  }

  // Every thread copies its share with ordinary 16-byte stores, fences them for the async proxy
  // and meets the others at the block barrier.
  void store(int threads) const {
    char* smem = prim::dynamic_smem();
    const size_t chunks = half.size() / 8;
    for (size_t c = size_t(prim::thread_idx()); c < chunks; c += size_t(threads)) {
      uint4 v;
      std::memcpy(&v, &half[c * 8], 16);
      prim::st_shared(reinterpret_cast<uint4*>(smem + 16 * c), v);
    }
    prim::fence_proxy_async_shared();
    prim::syncthreads();
  }
};

// Values exact in both element types whose products and sums stay exact in f32.
std::vector<float> small_values(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-8, 8);
  std::vector<float> v(n);
  for (float& x : v) x = float(dist(gen)) * 0.25f;
  return v;
}

template <class Element>
struct Typed : ::testing::Test {};
using Elements = ::testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(Typed, Elements);

// One K = 64 product through four chained K=16 wgmmas, overwriting (scale-d 0 on the first step)
// or accumulating onto C, against a plain product: A is 64 x 64 [m * 64 + k], B is n x 64
// [n * 64 + k], C and the result are 64 x n. Warpgroup w computes columns [w * N, (w + 1) * N) with
// the instruction's N.
template <class Element>
struct ProductCase {
  const char* name;
  int threads;
  int n;  // columns of the product
  int instr_n;
  bool a_in_registers;  // else A is in shared memory
  std::vector<float> a, b, c;
  SmemImage image;
  // Issues K step s of warpgroup wg into the accumulators d (the first instr_n / 2 of them); a_regs
  // holds the thread's A words of every step when a_in_registers.
  std::function<void(int wg, int s, const uint32_t (&a_regs)[16], float (&d)[128], bool accumulate)>
      issue;
};

TYPED_TEST(Typed, ProductMatchesPlainProduct) {
  using Element = TypeParam;
  using namespace cute;
  std::vector<ProductCase<Element>> cases;
  {
    // S = Q K^T on K-major SW128 tiles at 0 (A) and 8192 (B).
    const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<_64, _64>{});
    ProductCase<Element> ss{"SS m64n64k16", 128, 64, 64, false,
                            small_values(64 * 64, 1), small_values(64 * 64, 2),
                            small_values(64 * 64, 3), SmemImage(16384), {}};
    ss.image.template place<Element>(0, layout, 64, 64, ss.a);
    ss.image.template place<Element>(8192, layout, 64, 64, ss.b);
    ss.issue = [](int, int s, const uint32_t(&)[16], float (&d)[128], bool accumulate) {
      const uint32_t sa = prim::smem_addr(prim::dynamic_smem());
      prim::wgmma_m64n64k16_ss<Element>(prim::make_smem_desc_sw128(sa + 32 * s, 16, 1024),
                                        prim::make_smem_desc_sw128(sa + 8192 + 32 * s, 16, 1024),
                                        reinterpret_cast<float(&)[32]>(d), accumulate);
    };
    cases.push_back(std::move(ss));
  }
  {
    // O = P V over 64 keys, split by columns over two warpgroups as the attention kernel does: P
    // from registers in the accumulator layout of an N=64 product (packed pairwise); warpgroup w
    // reads channels 256w..256w+255 of V (64 keys x 512 channels) MN-major from a tile whose atoms
    // run along K first (LBO 8192, SBO 1024: the key tile read as the value operand).
    const auto layout =
        tile_to_shape(GMMA::Layout_MN_SW128_Atom<Element>{}, Shape<_512, _64>{}, Step<_2, _1>{});
    ProductCase<Element> rs{"RS m64n256k16", 256, 512, 256, true,
                            small_values(64 * 64, 4), small_values(512 * 64, 5),
                            small_values(64 * 512, 6), SmemImage(65536), {}};
    rs.image.template place<Element>(0, layout, 512, 64, rs.b);  // [n * 64 + key]
    rs.issue = [](int wg, int s, const uint32_t (&a_regs)[16], float (&d)[128], bool accumulate) {
      const uint32_t sv = prim::smem_addr(prim::dynamic_smem()) + 4 * 8192 * uint32_t(wg);
      prim::wgmma_m64n256k16_rs<Element>(
          *reinterpret_cast<const uint32_t(*)[4]>(&a_regs[4 * s]),
          prim::make_smem_desc_sw128(sv + 2048 * s, 8192, 1024), d, accumulate);
    };
    cases.push_back(std::move(rs));
  }

  for (const ProductCase<Element>& pc : cases) {
    const int n = pc.n, nregs = pc.instr_n / 2;
    for (const bool accumulate : {false, true}) {
      SCOPED_TRACE(std::string(pc.name) + (accumulate ? ", accumulating" : ", overwriting"));
      std::vector<float> out(size_t(64 * n), -1.0f);
      ASSERT_EQ(run(pc.threads, pc.image.half.size() * 2, [&] {
        pc.image.store(pc.threads);
        const int wg = prim::thread_idx() / 128, t = prim::thread_idx() % 128;
        float d[128];
        for (int i = 0; i < nregs; ++i) {
          const auto [row, col] = accum_coord(t, i);
          d[i] = accumulate ? pc.c[size_t(row * n + pc.instr_n * wg + col)] : 1e30f;
        }
        // A words as the score product leaves them: accumulator registers of an N=64 tile.
        uint32_t a_regs[16] = {};
        if (pc.a_in_registers)
          for (int j = 0; j < 16; ++j) {
            const auto [r0, c0] = accum_coord(t, 2 * j);
            const auto [r1, c1] = accum_coord(t, 2 * j + 1);
            a_regs[j] = uint32_t(Element(pc.a[size_t(r0 * 64 + c0)]).raw()) |
                        uint32_t(Element(pc.a[size_t(r1 * 64 + c1)]).raw()) << 16;
          }
        prim::wgmma_fence();
        for (int s = 0; s < 4; ++s) pc.issue(wg, s, a_regs, d, accumulate || s > 0);
        prim::wgmma_commit();
        prim::wgmma_wait<0>();
        for (int i = 0; i < nregs; ++i) {
          const auto [row, col] = accum_coord(t, i);
          out[size_t(row * n + pc.instr_n * wg + col)] = d[i];
        }
      }), cudaSuccess) << emu::last_diagnostic();
      for (int m = 0; m < 64; ++m)
        for (int j = 0; j < n; ++j) {
          float want = accumulate ? pc.c[size_t(m * n + j)] : 0.0f;
          for (int k = 0; k < 64; ++k) want += pc.a[size_t(m * 64 + k)] * pc.b[size_t(j * 64 + k)];
          ASSERT_EQ(out[size_t(m * n + j)], want) << m << "," << j;
        }
    }
  }
}

// Three commit groups: d1; d2; d2 again, accumulating onto the second group's pending result.
// wait_group 1 retires the two older groups: d1 is written, d2 stays pending (its chained wgmma
// takes the retired result as C); wait_group 0 completes d2.
TEST(Wgmma, WaitGroupRetiresOldestGroups) {
  using namespace cute;
  using Element = cutlass::bfloat16_t;
  const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<_64, _64>{});
  std::vector<float> ones(64 * 64, 1.0f);
  SmemImage image(16384);
  image.place<Element>(0, layout, 64, 64, ones);
  image.place<Element>(8192, layout, 64, 64, ones);
  std::vector<uint32_t> first(128), second_mid(128), second(128);
  ASSERT_EQ(run(128, 16384, [&] {
    image.store(128);
    const int t = prim::thread_idx();
    const uint32_t sa = prim::smem_addr(prim::dynamic_smem());
    const uint64_t da = prim::make_smem_desc_sw128(sa, 16, 1024);
    const uint64_t db = prim::make_smem_desc_sw128(sa + 8192, 16, 1024);
    float d1[32], d2[32];
    prim::wgmma_fence();
    prim::wgmma_m64n64k16_ss<Element>(da, db, d1, false);
    prim::wgmma_commit();
    prim::wgmma_m64n64k16_ss<Element>(da, db, d2, false);
    prim::wgmma_commit();
    prim::wgmma_m64n64k16_ss<Element>(da, db, d2, true);
    prim::wgmma_commit();
    prim::wgmma_wait<1>();
    first[size_t(t)] = std::bit_cast<uint32_t>(d1[5]);
    second_mid[size_t(t)] = std::bit_cast<uint32_t>(d2[5]);
    prim::wgmma_wait<0>();
    second[size_t(t)] = std::bit_cast<uint32_t>(d2[5]);
  }), cudaSuccess) << emu::last_diagnostic();
  for (int t = 0; t < 128; ++t) {
    EXPECT_EQ(first[size_t(t)], std::bit_cast<uint32_t>(16.0f));
    EXPECT_EQ(second_mid[size_t(t)], emu::kAccumulatorPoison);
    EXPECT_EQ(second[size_t(t)], std::bit_cast<uint32_t>(32.0f));
  }
}

// A descriptor that does not describe the tile must not pass silently: it either gives a wrong
// product or ends the launch with a diagnostic.
TEST(Wgmma, WrongDescriptorIsNeverSilent) {
  using namespace cute;
  using Element = cutlass::half_t;
  const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<_64, _64>{});
  const std::vector<float> a = small_values(64 * 64, 7), b = small_values(64 * 64, 8);
  SmemImage image(16384);
  image.place<Element>(0, layout, 64, 64, a);
  image.place<Element>(8192, layout, 64, 64, b);
  struct Case {
    const char* name;
    uint32_t sbo;
    uint64_t layout_type;  // bits 62-63
  };
  for (const Case cs : {Case{"sbo 2048", 2048, 1}, Case{"sbo 512", 512, 1},
                        Case{"64-byte swizzle", 1024, 2}, Case{"no swizzle", 1024, 0}}) {
    std::vector<float> out(64 * 64);
    const cudaError_t status = run(128, 16384, [&] {
      image.store(128);
      const int t = prim::thread_idx();
      const uint32_t sa = prim::smem_addr(prim::dynamic_smem());
      const uint64_t type = cs.layout_type << 62;
      const uint64_t keep = ~(3ull << 62);
      float d[32];
      prim::wgmma_fence();
      prim::wgmma_m64n64k16_ss<Element>(
          (prim::make_smem_desc_sw128(sa, 16, cs.sbo) & keep) | type,
          (prim::make_smem_desc_sw128(sa + 8192, 16, cs.sbo) & keep) | type, d, false);
      prim::wgmma_commit();
      prim::wgmma_wait<0>();
      for (int i = 0; i < 32; ++i) {
        const auto [row, col] = accum_coord(t, i);
        out[size_t(row * 64 + col)] = d[i];
      }
    });
    if (status != cudaSuccess) {
      EXPECT_NE(emu::last_diagnostic(), "") << cs.name;
      continue;
    }
    bool differs = false;
    for (int m = 0; m < 64 && !differs; ++m)
      for (int n = 0; n < 64 && !differs; ++n) {
        float want = 0.0f;
        for (int k = 0; k < 16; ++k) want += a[size_t(m * 64 + k)] * b[size_t(n * 64 + k)];
        differs = out[size_t(m * 64 + n)] != want;
      }
    EXPECT_TRUE(differs) << cs.name << " passed silently";
  }
}

// Faulty kernels. Each one uses a 16 KiB tile of zeros published correctly unless the fault is in
// the publication itself.
struct Fault {
  const char* name;
  std::function<void(uint32_t sa, int t)> body;
  cudaError_t code;
  const char* diagnostic;  // part of the expected message
};

void ss(uint32_t sa, float (&d)[32], bool accumulate = false) {
  prim::wgmma_m64n64k16_ss<cutlass::bfloat16_t>(prim::make_smem_desc_sw128(sa, 16, 1024),
                                                prim::make_smem_desc_sw128(sa + 8192, 16, 1024), d,
                                                accumulate);
}

alignas(16) const uint4 kZeros[1024] = {};  // the global source of a tile copy

void publish_zeros(int t) {
  char* smem = prim::dynamic_smem();
  for (int c = t; c < 1024; c += 128) prim::st_shared(reinterpret_cast<uint4*>(smem + 16 * c), uint4{});
  prim::fence_proxy_async_shared();
  prim::syncthreads();
}

TEST(Wgmma, FaultsAreDiagnosed) {
  const Fault faults[] = {
      {"missing fence",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         ss(sa, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "without a wgmma.fence"},
      {"fence consumed by an earlier wait",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
         ss(sa, d, true);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "without a wgmma.fence"},
      {"missing wait",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
       },
       cudaErrorLaunchFailure, "pending"},
      {"uncommitted wgmma at wait",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "pending"},
      {"accumulator written inside the window",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
         if (t == 77) d[3] *= 2.0f;
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "thread 77 wrote accumulator register 3"},
      {"A registers changed inside the window",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[128];
         uint32_t a[4] = {0, 0, 0, 0};
         prim::wgmma_fence();
         prim::wgmma_m64n256k16_rs<cutlass::bfloat16_t>(
             a, prim::make_smem_desc_sw128(sa, 1024, 1024), d, false);
         prim::wgmma_commit();
         if (t == 5) a[2] = 1;
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "thread 5 changed the A registers"},
      {"ordinary store not fenced for the async proxy",
       [](uint32_t sa, int t) {
         char* smem = prim::dynamic_smem();
         for (int c = t; c < 1024; c += 128)
           prim::st_shared(reinterpret_cast<uint4*>(smem + 16 * c), uint4{});
         prim::syncthreads();
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "async-proxy read"},
      {"operand still being copied (cp.async not waited for)",
       [](uint32_t sa, int t) {
         char* smem = prim::dynamic_smem();
         for (int c = t; c < 1024; c += 128) prim::cp_async_16(smem + 16 * c, &kZeros[c]);
         prim::cp_async_commit();
         prim::syncthreads();
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
         prim::cp_async_wait_all();
       },
       cudaErrorLaunchFailure, "pending cp.async"},
      {"operand overwritten after a barrier, before the wait",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         prim::wgmma_commit();
         prim::syncthreads();
         if (t == 0) prim::st_shared(reinterpret_cast<uint4*>(prim::dynamic_smem() + 8192),
                                     uint4{1, 1, 1, 1});
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "changed between issue and wgmma.wait_group"},
      {"descriptor differs within the warpgroup",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(t == 9 ? sa + 32 : sa, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "differs within the warpgroup"},
      {"one thread skips a wgmma of its warpgroup",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa, d);
         if (t != 40) ss(sa, d, true);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorLaunchFailure, "different wgmmas issued"},
      {"operand outside shared memory",
       [](uint32_t sa, int t) {
         publish_zeros(t);
         float d[32];
         prim::wgmma_fence();
         ss(sa + 16384, d);
         prim::wgmma_commit();
         prim::wgmma_wait<0>();
       },
       cudaErrorIllegalAddress, "shared"},
  };
  emu::GlobalBuffers buffers;
  buffers.add("zeros", kZeros, sizeof kZeros, emu::BufferAccess::read_only);
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(emu_test::diagnosed_as(f.code, f.diagnostic, [&] {
      return run(128, 16384,
                 [&] { f.body(prim::smem_addr(prim::dynamic_smem()), prim::thread_idx()); });
    }));
  }
  emu::clear();
}

}  // namespace
