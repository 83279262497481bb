// SPDX-License-Identifier: MIT
// The four-lane kernel: AVX2 with FMA.
#include "sim/kernels/kernels.h"

#if RXSIM_VECTOR_KERNELS

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstdint>

#include "sim/kernels/noise_jump.h"
#include "sim/portable_math.h"

// Everything from here on may use these instructions; it only runs after the
// CPU has been seen to have them. Headers stay above, compiled for the base
// target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace rxsim {

namespace {

struct Avx2 {
  static constexpr std::size_t W = 4;
  using V = __m256d;
  using U = __m256i;
  using M = __m256d;  // all ones in a lane that is set

  static V zero() { return _mm256_setzero_pd(); }
  static V set1(double x) { return _mm256_set1_pd(x); }
  static V iota() { return _mm256_set_pd(3, 2, 1, 0); }
  static V load(const double* p) { return _mm256_load_pd(p); }
  static void store(double* p, V x) { _mm256_store_pd(p, x); }

  static V add(V a, V b) { return _mm256_add_pd(a, b); }
  static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V div(V a, V b) { return _mm256_div_pd(a, b); }
  static V fmadd(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }    // a b + c
  static V fmsub(V a, V b, V c) { return _mm256_fmsub_pd(a, b, c); }    // a b - c
  static V fnmadd(V a, V b, V c) { return _mm256_fnmadd_pd(a, b, c); }  // c - a b
  static V abs(V x) { return _mm256_andnot_pd(set1(-0.0), x); }
  static V trunc(V x) { return _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }

  static M lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  static M not_le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NLE_UQ); }
  static M mask_and(M a, M b) { return _mm256_and_pd(a, b); }
  static bool any(M m) { return _mm256_movemask_pd(m) != 0; }
  static V blend(M m, V a, V b) { return _mm256_blendv_pd(a, b, m); }  // m ? b : a
  static V masked_add(M m, V a, V b) { return _mm256_blendv_pd(a, _mm256_add_pd(a, b), m); }
  // x > peak ? x : peak, which leaves the peak alone for not-a-number.
  static V peak_max(V peak, V x) { return _mm256_max_pd(x, peak); }

  static U bits(V x) { return _mm256_castpd_si256(x); }
  static V from_bits(U x) { return _mm256_castsi256_pd(x); }
  static U u_set1(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }
  static U load_u(const std::uint64_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static void store_u(std::uint64_t* p, U x) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), x);
  }
  static U u_xor(U a, U b) { return _mm256_xor_si256(a, b); }
  static U u_and(U a, U b) { return _mm256_and_si256(a, b); }
  static U u_add(U a, U b) { return _mm256_add_epi64(a, b); }
  static U u_sub(U a, U b) { return _mm256_sub_epi64(a, b); }
  template <unsigned N>
  static U shl(U x) {
    return _mm256_slli_epi64(x, N);
  }
  template <unsigned N>
  static U shr(U x) {
    return _mm256_srli_epi64(x, N);
  }
  static M test_bit(U x, std::uint64_t bit) {
    const U b = u_set1(bit);
    return from_bits(_mm256_cmpeq_epi64(_mm256_and_si256(x, b), b));
  }

  // (top 53 bits of the draw) 2^-53 - 0.5, exactly: the top 52 bits become
  // the fraction of a number in [1, 2), from which 1.5 is taken without
  // rounding, and the 53rd bit adds 2^-53 to a result that can hold it.
  static V uniform_minus_half(U draw) {
    const V one_plus = from_bits(_mm256_or_si256(shr<12>(draw), u_set1(0x3FF0000000000000)));
    const V head = _mm256_sub_pd(one_plus, set1(1.5));
    const V last_bit = _mm256_and_pd(test_bit(draw, std::uint64_t{1} << 11), set1(0x1p-53));
    return _mm256_add_pd(head, last_bit);
  }

  // Scale, clamp, truncate, not-a-number to 0; I and Q interleaved as
  // little-endian int16 pairs.
  static __m128i quantize(V x) {
    const V y = _mm256_mul_pd(x, set1(32767.0));
    const V is_number = _mm256_cmp_pd(y, y, _CMP_ORD_Q);
    const V clamped = _mm256_min_pd(_mm256_max_pd(y, set1(-32767.0)), set1(32767.0));
    return _mm256_cvttpd_epi32(_mm256_and_pd(clamped, is_number));
  }
  static void pack(V x_i, V x_q, std::uint8_t* out) {
    const __m128i words = _mm_or_si128(_mm_and_si128(quantize(x_i), _mm_set1_epi32(0xFFFF)),
                                       _mm_slli_epi32(quantize(x_q), 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
  }

  // rows[r] lane l becomes rows[l] lane r.
  static void transpose(V rows[4]) {
    const V t0 = _mm256_unpacklo_pd(rows[0], rows[1]);  // r0_0 r1_0 r0_2 r1_2
    const V t1 = _mm256_unpackhi_pd(rows[0], rows[1]);  // r0_1 r1_1 r0_3 r1_3
    const V t2 = _mm256_unpacklo_pd(rows[2], rows[3]);
    const V t3 = _mm256_unpackhi_pd(rows[2], rows[3]);
    rows[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    rows[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    rows[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    rows[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
};

#include "sim/kernels/vector_kernel.inc"

}  // namespace

void synthesize_block_avx2(const SettingsSnapshot& snapshot, SynthState& state,
                           std::span<std::uint8_t, BLOCK_BYTES> buffer) {
  synthesize_vector<Avx2>(snapshot, state, buffer);
}

void sin_cos_avx2(const double* x, double* sin_out, double* cos_out, std::size_t count) {
  sin_cos_vector<Avx2>(x, sin_out, cos_out, count);
}

}  // namespace rxsim

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // RXSIM_VECTOR_KERNELS
