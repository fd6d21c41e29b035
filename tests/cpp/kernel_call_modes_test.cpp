// The attention kernels in their other call modes, through the emulator against the
// double-precision reference: per-sequence query rows (the varlen layout and its plan), index
// lists of cache slots (gather mode), and a plan made for other lengths, which the kernels must
// refuse as a recorded fault with every output row NaN.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <cutlass/numeric_types.h>

#include "attention_harness.h"
#include "dapple_fwd_mla.h"

namespace {

using namespace dapple;
using namespace kernel_test;

// The case through the decode entries' launcher over a cache of the element type T.
template <class T>
void run_paged(const Case& c, const PlanInputs* stale_plan = nullptr) {
  std::mt19937 rng(1234);
  const Problem p = make_problem<T>(c, rng);
  std::vector<T> kcache = to_element<T>(p.kcache);
  check_attention<T>(c, p, KeyCache{kcache.data(), bytes_of(kcache), kD},
                     [](Dapple_fwd_mla_params& params) { run_mla_decode_splitkv<T>(params, nullptr); }, nullptr,
                     stale_plan);
}

template <class... Args>
void run_paged_of(const Case& c, Args... args) {
  if (c.half) run_paged<cutlass::half_t>(c, args...);
  else run_paged<cutlass::bfloat16_t>(c, args...);
}

class KernelVarlenAttention : public ::testing::TestWithParam<Case> {};

TEST_P(KernelVarlenAttention, MatchesReference) { run_paged_of(GetParam()); }

// Sequences of different query lengths (one of none) whose rows start at their own offsets,
// folded over query heads so an offset is a multiple of the group; causal windows of each
// sequence's own length, split across partitions, two key heads, and pages of 16 tokens.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelVarlenAttention,
    ::testing::Values(Case{"lengths_3_0_1", {70, 5, 30}, 3, 2, 1, false, 1, false, kPage, {3, 0, 1}},
                      Case{"causal_split_fp16", {400, 1, 90}, 4, 4, 1, true, 4, true, kPage, {2, 1, 4}},
                      Case{"two_heads_k_page_16", {40, 100}, 2, 2, 2, true, 3, false, 16, {1, 2}}),
    [](const auto& info) { return info.param.name; });

// The gather kernel of a cache of the element type T.
template <class T>
void run_sparse(const SparseCase& c) {
  std::mt19937 rng(1234);
  const Problem p = make_sparse_problem<T>(c, rng);
  std::vector<T> kcache = to_element<T>(p.kcache);
  const Case shape{c.name, p.seqlens_k, 1, c.heads, 1, false, c.num_partitions, c.half, c.page};
  check_attention<T>(shape, p, KeyCache{kcache.data(), bytes_of(kcache), kD},
                     [](Dapple_fwd_mla_params& params) { run_sparse_mla<T, void>(params, nullptr); });
}

class KernelSparseAttention : public ::testing::TestWithParam<SparseCase> {};

TEST_P(KernelSparseAttention, MatchesReference) {
  if (GetParam().half) run_sparse<cutlass::half_t>(GetParam());
  else run_sparse<cutlass::bfloat16_t>(GetParam());
}

// Lists shorter than a key block and over two blocks (the last one partial), split across
// partitions; slots of pages of 1, 16 and 64 tokens; a position whose list is all holes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelSparseAttention,
    ::testing::Values(SparseCase{"topk_37_page_64", 2, 16, 37, 3, 64, 1, false, false},
                      SparseCase{"topk_150_split_page_16_fp16", 2, 8, 150, 20, 16, 3, true, false},
                      SparseCase{"page_1_empty_list", 3, 4, 20, 64, 1, 2, false, true}),
    [](const auto& info) { return info.param.name; });

// A call whose plan was made for other lengths (or, varlen, other query offsets).
struct StalePlanCase {
  Case call;
  PlanInputs plan;
};

void PrintTo(const StalePlanCase& c, std::ostream* os) { *os << c.call.name; }

class KernelPlanCheck : public ::testing::TestWithParam<StalePlanCase> {};

TEST_P(KernelPlanCheck, RecordsAPlanFaultAndNanRows) { run_paged_of(GetParam().call, &GetParam().plan); }

// One length a key shorter, which moves no key block of the plan, and one longer past a block;
// a split sequence; per-sequence rows with a changed length and with a row moved between
// sequences.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelPlanCheck,
    ::testing::Values(StalePlanCase{{"one_key_shorter", {100, 69}, 1, 2, 1, false, 1, false}, {{100, 70}}},
                      StalePlanCase{{"split_one_block_longer", {200, 40}, 2, 2, 1, false, 4, false}, {{200, 104}}},
                      StalePlanCase{{"varlen_length", {70, 130}, 2, 2, 1, true, 2, false, kPage, {2, 1}},
                                    {{70, 131}, {0, 2, 3}}},
                      StalePlanCase{{"varlen_offsets", {70, 130}, 2, 2, 1, true, 2, false, kPage, {2, 1}},
                                    {{70, 130}, {0, 1, 3}}}),
    [](const auto& info) { return info.param.call.name; });

}  // namespace
