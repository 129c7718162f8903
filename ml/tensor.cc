/*
 * Builds dense row-major tensors and checks a shape before memory is taken for it. The factories
 * pass the shape through checked_size, which throws outside the limits, and derive the strides
 * from it, so shape, strides and buffer agree.
 */
#include "ml/tensor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zuvo::ml {

int64_t element_count(std::span<const int64_t> shape) {
  int64_t n = 1;
  for (int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return -1;
  return n;
}

bool shape_within_limits(std::span<const int64_t> shape) {
  if (shape.size() > kMaxTensorRank) return false;
  int64_t nonzero = 1;
  for (int64_t d : shape) {
    if (d < 0 || d > kMaxTensorElements) return false;
    // Both factors are at most 2^26 here, so the product stays within 2^52 and cannot overflow.
    // Zero dims are left out: {0, 2^26, 2^26} is refused though it holds no elements.
    if (d > 0 && (nonzero *= d) > kMaxTensorElements) return false;
  }
  return true;
}

namespace {
size_t checked_size(const Shape& shape) {
  if (!shape_within_limits(shape)) throw std::length_error("tensor shape outside the limits");
  // The limits rule out the -1 of element_count, so the cast is exact.
  return static_cast<size_t>(element_count(shape));
}
}  // namespace

Shape row_major_strides(std::span<const int64_t> shape) {
  Shape s(shape.size(), 1);
  // Shape {2, 3, 4} gives strides {12, 4, 1}; a shape of rank 0 gives none.
  for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

Tensor Tensor::zeros(Shape shape) { return filled(std::move(shape), 0.0f); }

Tensor Tensor::filled(Shape shape, float value) {
  Tensor t;
  t.data_.reset(checked_size(shape));
  std::fill(t.data_.data(), t.data_.data() + t.data_.size(), value);
  // Strides come first, because the move below empties shape.
  t.strides_ = row_major_strides(shape);
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::uninitialized(Shape shape) {
  Tensor t;
  t.data_.reset(checked_size(shape));
  t.strides_ = row_major_strides(shape);
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::from(Shape shape, std::vector<float> data) {
  Tensor t;
  if (checked_size(shape) != data.size()) throw std::length_error("tensor data does not fit its shape");
  t.strides_ = row_major_strides(shape);
  t.shape_ = std::move(shape);
  t.data_.copy_from(data.data(), data.size());
  return t;
}

float& Tensor::at(std::initializer_list<int64_t> index) {
  int64_t off = 0;
  size_t i = 0;
  for (int64_t v : index) off += v * strides_[i++];
  return data_[static_cast<size_t>(off)];
}

float Tensor::at(std::initializer_list<int64_t> index) const { return const_cast<Tensor*>(this)->at(index); }

bool Tensor::reshape(Shape shape) {
  if (element_count(shape) != size()) return false;
  strides_ = row_major_strides(shape);
  shape_ = std::move(shape);
  return true;
}

}  // namespace zuvo::ml
