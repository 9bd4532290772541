#include "ft8/fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace qm::ft8 {

namespace {

// Plans live for the life of the process: one per length, made under the lock because
// FFTW's planner is not thread-safe, then only executed (which is) on callers' buffers.
fftwf_plan planFor(int n) {
  static std::mutex mu;
  static auto* plans = new std::map<int, fftwf_plan>();
  std::lock_guard lock(mu);
  auto it = plans->find(n);
  if (it != plans->end()) return it->second;
  float* in = fftwf_alloc_real(static_cast<size_t>(n));
  fftwf_complex* out = fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1));
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  plans->emplace(n, plan);
  return plan;
}

}  // namespace

void RealFFT::Free::operator()(float* p) const { fftwf_free(p); }

RealFFT::RealFFT(int n)
    : n_(n),
      plan_(planFor(n)),
      in_(fftwf_alloc_real(static_cast<size_t>(n))),
      out_(reinterpret_cast<float*>(fftwf_alloc_complex(static_cast<size_t>(n / 2 + 1)))) {
  std::fill(in_.get(), in_.get() + n, 0.0f);
}

void RealFFT::Execute() {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_.get(),
                        reinterpret_cast<fftwf_complex*>(out_.get()));
}

}  // namespace qm::ft8
