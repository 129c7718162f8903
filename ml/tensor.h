// Dense f32 tensors: a shape, row-major strides and owned contiguous data.
// The interpreters (the ONNX one here, a GGUF one later) and the numeric
// kernels share this one type.
//
//   ml::Tensor t = ml::Tensor::zeros({1, 3, 48, 192});
//   t.at({0, 2, 0, 5}) = 1.0f;
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace zuvo::ml {

using Shape = std::vector<int64_t>;

// A tensor's elements. Made unset: an operator that writes every output
// element then does not pay for clearing a buffer first; copied whole and
// freed in one step, never element by element.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  FloatBuffer(const FloatBuffer& o) { copy_from(o.data(), o.size()); }
  FloatBuffer& operator=(const FloatBuffer& o) {
    if (this != &o) copy_from(o.data(), o.size());
    return *this;
  }
  FloatBuffer(FloatBuffer&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
  FloatBuffer& operator=(FloatBuffer&& o) noexcept {
    p_ = std::move(o.p_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }

  // n elements, unset.
  void reset(size_t n) {
    p_.reset(n ? new float[n] : nullptr);
    n_ = n;
  }
  void copy_from(const float* src, size_t n) {
    reset(n);
    if (n) std::memcpy(p_.get(), src, n * sizeof(float));
  }
  size_t size() const { return n_; }
  float* data() { return p_.get(); }
  const float* data() const { return p_.get(); }
  float& operator[](size_t i) { return p_[i]; }

 private:
  std::unique_ptr<float[]> p_;
  size_t n_ = 0;
};

// The product of the dims; -1 when a dim is negative or the product does
// not fit in int64_t (a shape no tensor can have).
int64_t element_count(std::span<const int64_t> shape);

// The most elements one tensor may hold (256 MiB of f32) and the most dims:
// sizes read from a model file are checked against these before anything is
// allocated for them.
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 26;
inline constexpr size_t kMaxTensorRank = 16;
// True when a tensor of this shape may exist: rank and every dim within the
// limits, no dim negative, and the product of the nonzero dims (so every
// stride too) at most kMaxTensorElements.
bool shape_within_limits(std::span<const int64_t> shape);
Shape row_major_strides(std::span<const int64_t> shape);

class Tensor {
 public:
  Tensor() = default;
  // The factories throw std::length_error for a shape outside the limits
  // above; the interpreters check shapes first, this is the last guard.
  static Tensor zeros(Shape shape);
  static Tensor filled(Shape shape, float value);
  // Every element unset: for outputs written whole.
  static Tensor uninitialized(Shape shape);
  static Tensor from(Shape shape, std::vector<float> data);  // data.size() must match the shape

  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  size_t rank() const { return shape_.size(); }
  int64_t dim(size_t i) const { return shape_[i]; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

  float* data() { return data_.data(); }
  const float* data() const { return data_.data(); }
  std::span<float> values() { return {data_.data(), data_.size()}; }
  std::span<const float> values() const { return {data_.data(), data_.size()}; }

  float& at(std::initializer_list<int64_t> index);
  float at(std::initializer_list<int64_t> index) const;

  // Same data under another shape of the same element count.
  bool reshape(Shape shape);

 private:
  Shape shape_;
  Shape strides_;
  FloatBuffer data_;
};

}  // namespace zuvo::ml
