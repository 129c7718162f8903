#include "ml/tensor.h"

#include <utility>

namespace zuvo::ml {

int64_t element_count(std::span<const int64_t> shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

Shape row_major_strides(std::span<const int64_t> shape) {
  Shape s(shape.size(), 1);
  for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

Tensor Tensor::zeros(Shape shape) { return filled(std::move(shape), 0.0f); }

Tensor Tensor::filled(Shape shape, float value) {
  Tensor t;
  t.data_.assign(static_cast<size_t>(element_count(shape)), value);
  t.strides_ = row_major_strides(shape);
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::from(Shape shape, std::vector<float> data) {
  Tensor t;
  t.strides_ = row_major_strides(shape);
  t.shape_ = std::move(shape);
  t.data_ = std::move(data);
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
