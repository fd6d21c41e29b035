// What a scheduler row means to the kernels that make and read it: the key blocks of a length,
// and the fingerprint that ties the row to the lengths it was made for.
//
// Row elements 5-7 hold the fingerprint: a 64-bit state from the row's place in the plan, its
// elements 0-4, the batch size and the sum of one term per sequence of the row, (sequence,
// length) mixed. Every step is a bijection of the state for the others fixed, so a row that
// differs from the made one in one element, or lengths that differ in one sequence of the row,
// always change it; any other change goes unnoticed with probability 2^-64. A plan of
// per-sequence query rows mixes each sequence's query range and the head grouping into its term
// as well, and starts its sum at a constant of its own, so that it never passes for a plan of one
// query length, nor the reverse.
#pragma once

#include <cstdint>

#include "common/build.h"
#include "primitives/device.h"
#include "primitives/memory.h"
#include "primitives/warp.h"

DAPPLE_NAMESPACE_BEGIN
namespace dapple::plan {

// Key blocks of `tokens` keys, 0 for a negative length, without overflow up to INT32_MAX.
__host__ __device__ constexpr int key_blocks(int tokens, int block_len) {
  return tokens <= 0 ? 0 : tokens / block_len + (tokens % block_len != 0);
}

// A bijective 64-bit mixer (the splitmix64 finaliser).
__host__ __device__ constexpr uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

__host__ __device__ constexpr uint64_t pair(int hi, int lo) {
  return uint64_t(uint32_t(hi)) << 32 | uint32_t(lo);
}

// One sequence's term of its rows' fingerprints, of its raw length (a negative one too).
__host__ __device__ constexpr uint64_t length_term(int seq, int length) {
  return mix(pair(seq, length) ^ 0x9e3779b97f4a7c15ull);
}

// The start of a row's sum of terms: 0 for one query length, a constant for per-sequence rows.
__host__ __device__ constexpr uint64_t terms_origin(bool varlen) { return varlen ? 0x3c6ef372fe94f82bull : 0; }

// One sequence's term of a per-sequence plan: its length, its query range (the raw offsets
// cu[seq] and cu[seq + 1]) and the query heads per key head, each entering bijectively.
__host__ __device__ constexpr uint64_t varlen_term(int seq, int length, int q_begin, int q_end, int group) {
  const uint64_t query = mix(pair(q_begin, q_end) ^ mix(uint64_t(uint32_t(group)) ^ 0xa54ff53a5f1d36f1ull));
  return mix(pair(seq, length) ^ query);
}

// A sequence's term in a plan with query offsets `cu_seqlens_q` (null: one query length).
__device__ __forceinline__ uint64_t sequence_term(int seq, int length, const int* cu_seqlens_q, int group) {
  if (cu_seqlens_q == nullptr) return length_term(seq, length);
  return varlen_term(seq, length, prim::ldg(cu_seqlens_q + seq), prim::ldg(cu_seqlens_q + seq + 1), group);
}

// Elements 5-7 of row `row` of `num_rows`, from elements 0-4 and the sum of its sequences' terms.
__host__ __device__ constexpr int4 fingerprint(int row, int num_rows, int batch_size, int4 range, int start_split_idx,
                                               uint64_t length_terms) {
  uint64_t h = mix(length_terms ^ pair(range.x, range.y));
  h = mix(h ^ pair(range.z, range.w));
  h = mix(h ^ pair(start_split_idx, batch_size));
  h = mix(h ^ pair(row, num_rows));
  const uint64_t tail = mix(h ^ 0x632be59bd9b4e019ull);
  return int4{start_split_idx, int(uint32_t(h)), int(uint32_t(h >> 32)), int(uint32_t(tail))};
}

// The sum over the 32 lanes of the warp, on every lane.
__device__ __forceinline__ uint64_t warp_sum(uint64_t v) {
  for (int offset = 16; offset >= 1; offset /= 2) {
    const uint32_t lo = prim::shfl_xor(uint32_t(v), offset);
    const uint32_t hi = prim::shfl_xor(uint32_t(v >> 32), offset);
    v += pair(int(hi), int(lo));
  }
  return v;
}

// Every thread of the attention block, before its first work item: whether row `row` of the plan
// (elements 0-3 in `range`, 4-7 in `tail`) is the row the planner made for these lengths (and,
// with `cu_seqlens_q`, these query ranges and `group` query heads per key head). Each warp sums
// the terms of the row's sequences itself (lane-strided, then across the warp), reading only the
// lengths and offsets the work items read; a row naming sequences outside the batch does not
// match, without reading any.
__device__ __forceinline__ bool row_matches(const int* seqlens_k, const int* cu_seqlens_q, int group, int batch_size,
                                            int row, int num_rows, int4 range, int4 tail) {
  const bool empty = range.x >= batch_size;
  const bool in_batch = empty || (range.x >= 0 && range.z < batch_size);
  uint64_t terms = 0;
  if (in_batch && !empty) {
    for (int b = range.x + prim::thread_idx() % 32; b <= range.z; b += 32) {
      terms += sequence_term(b, prim::ldg(seqlens_k + b), cu_seqlens_q, group);
    }
  }
  terms = warp_sum(terms) + terms_origin(cu_seqlens_q != nullptr);
  const int4 want = fingerprint(row, num_rows, batch_size, range, tail.x, terms);
  // Equal on every lane; the vote makes the answer visibly warp-uniform, so that the code after
  // the caller's branch keeps the uniform datapath.
  return prim::vote_all(in_batch && tail.y == want.y && tail.z == want.z && tail.w == want.w);
}

}  // namespace dapple::plan
DAPPLE_NAMESPACE_END
