// Dense f32 tensors: a shape, row-major strides and owned contiguous data.
// The interpreters (the ONNX one here, a GGUF one later) and the numeric
// kernels share this one type.
//
//   ml::Tensor t = ml::Tensor::zeros({1, 3, 48, 192});
//   t.at({0, 2, 0, 5}) = 1.0f;
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace zuvo::ml {

using Shape = std::vector<int64_t>;

int64_t element_count(std::span<const int64_t> shape);
Shape row_major_strides(std::span<const int64_t> shape);

class Tensor {
 public:
  Tensor() = default;
  static Tensor zeros(Shape shape);
  static Tensor filled(Shape shape, float value);
  static Tensor from(Shape shape, std::vector<float> data);  // data.size() must match the shape

  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  size_t rank() const { return shape_.size(); }
  int64_t dim(size_t i) const { return shape_[i]; }
  int64_t size() const { return static_cast<int64_t>(data_.size()); }

  float* data() { return data_.data(); }
  const float* data() const { return data_.data(); }
  std::span<float> values() { return data_; }
  std::span<const float> values() const { return data_; }
  std::vector<float>& storage() { return data_; }

  float& at(std::initializer_list<int64_t> index);
  float at(std::initializer_list<int64_t> index) const;

  // Same data under another shape of the same element count.
  bool reshape(Shape shape);

 private:
  Shape shape_;
  Shape strides_;
  std::vector<float> data_;
};

}  // namespace zuvo::ml
