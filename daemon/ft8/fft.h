// Real-input and complex FFTs over FFTW single precision. Plans are made once per length, under a
// lock, and shared; each user keeps its own buffers, so transforms run on many tasks at once.
#pragma once

#include <complex>
#include <memory>

namespace qm::ft8 {

class RealFFT {
 public:
  // A transform of `n` real samples to n/2 + 1 bins (unscaled forward DFT).
  explicit RealFFT(int n);
  RealFFT(RealFFT&&) noexcept = default;
  RealFFT& operator=(RealFFT&&) noexcept = default;

  int size() const { return n_; }
  float* input() { return in_.get(); }
  // Bin k as (re, im) pairs.
  const float* output() const { return out_.get(); }
  void Execute();

 private:
  struct Free {
    void operator()(float* p) const;
  };
  int n_;
  void* plan_;  // shared, owned by the plan cache
  std::unique_ptr<float, Free> in_;
  std::unique_ptr<float, Free> out_;
};

// Complex FFTs of one direction over FFTW single precision, with plans shared as above.
class ComplexFFT {
 public:
  // A transform of `n` points; `inverse` takes e^(+i) (unscaled), else e^(-i).
  ComplexFFT(int n, bool inverse);
  ComplexFFT(ComplexFFT&&) noexcept = default;
  ComplexFFT& operator=(ComplexFFT&&) noexcept = default;

  int size() const { return n_; }
  std::complex<float>* input() { return in_.get(); }
  const std::complex<float>* output() const { return out_.get(); }
  void Execute();

 private:
  struct Free {
    void operator()(std::complex<float>* p) const;
  };
  int n_;
  void* plan_;  // shared, owned by the plan cache
  std::unique_ptr<std::complex<float>, Free> in_;
  std::unique_ptr<std::complex<float>, Free> out_;
};

}  // namespace qm::ft8
