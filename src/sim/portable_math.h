// SPDX-License-Identifier: MIT
// The mathematics the synthesis needs beyond the four basic operations, done
// here instead of by the platform's library: the last bits of a library's
// sin, cos, pow and log10 differ between libraries and between versions, and
// a single differing bit of a gain or a phase changes the samples from then
// on. Built from additions, subtractions, multiplications and divisions
// only, each rounded on its own, these give the same bits on every CPU and
// every operating system.
//
// All functions are pure and may be called from any thread.
#pragma once

namespace rxsim {

// sin(x) and cos(x), within one unit in the last place of the exact values.
// Not-a-number and the infinities give not-a-number for both.
void sin_cos(double x, double& sin_x, double& cos_x);

// sin_cos for |x| above 2^23, infinities and not-a-number: the fallback of
// the reduction that every kernel runs for smaller arguments.
void sin_cos_beyond(double x, double& sin_x, double& cos_x);

// 10 to the power y, rounded to nearest but for results within about 2^-100
// of a halfway point. Overflows to infinity and underflows to zero as the
// exact value does; not-a-number gives not-a-number.
double power_of_ten(double y);

// log10(x), rounded as power_of_ten is. 0 gives minus infinity, a negative x
// or not-a-number gives not-a-number, infinity gives infinity.
double log10_of(double x);

}  // namespace rxsim
