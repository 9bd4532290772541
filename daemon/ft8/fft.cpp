/*
 * Wraps FFTW single-precision real-to-complex and complex transforms. Plans are cached in
 * process-wide maps, one per length (and per direction for complex), and built under a mutex. Each
 * RealFFT or ComplexFFT holds a shared plan and its own FFTW-allocated buffers. Execute runs the
 * plan on those buffers through FFTW's new-array execute calls.
 */
#include "ft8/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace qm::ft8 {

namespace {

// Plans live for the life of the process: one per length, made under the lock because
// FFTW's planner is not thread-safe, then only executed (which is) on callers' buffers.
fftwf_plan planFor(int n) {
  static std::mutex mu;
  // The map is never destroyed, so plans handed out stay valid to the end of the process.
  static auto* plans = new std::map<int, fftwf_plan>();
  std::lock_guard lock(mu);
  auto it = plans->find(n);
  if (it != plans->end()) return it->second;
  // The scratch arrays exist only for planning: FFTW_ESTIMATE does not run trial transforms on
  // them, and they are freed once the plan exists. A real transform of n points needs n/2 + 1
  // output bins, e.g. 289 for n = 576.
  float* in = fftwf_alloc_real(static_cast<size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  plans->emplace(n, plan);
  return plan;
}

// The same for complex transforms, by length and direction.
fftwf_plan complexPlanFor(int n, bool inverse) {
  static std::mutex mu;
  static auto* plans = new std::map<std::pair<int, bool>, fftwf_plan>();
  std::lock_guard lock(mu);
  auto it = plans->find({n, inverse});
  if (it != plans->end()) return it->second;
  fftwf_complex* in = fftwf_alloc_complex(static_cast<size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n));
  fftwf_plan plan =
      fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  plans->emplace(std::pair{n, inverse}, plan);
  return plan;
}

std::complex<float>* allocComplex(int n) {
  auto* p = reinterpret_cast<std::complex<float>*>(fftwf_alloc_complex(static_cast<size_t>(n)));
  // Zeroed so input reads zeros until the caller writes it.
  std::fill(p, p + n, std::complex<float>{});
  return p;
}

}  // namespace

void RealFFT::Free::operator()(float* p) const { fftwf_free(p); }

RealFFT::RealFFT(int n)
    : n_(n),
      plan_(planFor(n)),
      in_(fftwf_alloc_real(static_cast<size_t>(n))),
      out_(reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)))) {
  // Zeroed so an input that is only partly filled is padded with zeros.
  std::fill(in_.get(), in_.get() + n, 0.0f);
}

void RealFFT::Execute() {
  // out_ holds n/2 + 1 bins as (re, im) float pairs, which match fftwf_complex's layout.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_.get(),
                        reinterpret_cast<fftwf_complex*>(out_.get()));
}

}  // namespace qm::ft8

namespace qm::ft8 {

void ComplexFFT::Free::operator()(std::complex<float>* p) const { fftwf_free(p); }

ComplexFFT::ComplexFFT(int n, bool inverse)
    : n_(n), plan_(complexPlanFor(n, inverse)), in_(allocComplex(n)), out_(allocComplex(n)) {}

void ComplexFFT::Execute() {
  fftwf_execute_dft(static_cast<fftwf_plan>(plan_), reinterpret_cast<fftwf_complex*>(in_.get()),
                    reinterpret_cast<fftwf_complex*>(out_.get()));
}

}  // namespace qm::ft8
