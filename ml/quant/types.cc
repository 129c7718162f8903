/*
 * Looks up tensor types by a linear scan of kTypes; the other functions here all go through
 * type_info.
 */
#include "ml/quant/types.h"

namespace zuvo::ml::quant {

const TypeInfo* type_info(uint32_t number) {
  for (const TypeInfo& t : kTypes)
    if (t.number == number) return &t;
  return nullptr;
}

std::optional<TypeSize> type_size(uint32_t number) {
  const TypeInfo* t = type_info(number);
  if (!t) return std::nullopt;
  return t->size;
}

std::optional<QuantType> supported_quant_type(uint32_t number) {
  const TypeInfo* t = type_info(number);
  // Number 15, Q8_K, has a row but is not kept: it gives nullopt here, while type_size still gives
  // its 256 values in 292 bytes.
  if (!t || !t->kept) return std::nullopt;
  return static_cast<QuantType>(number);
}

std::string_view quant_type_name(QuantType t) {
  const TypeInfo* info = type_info(static_cast<uint32_t>(t));
  return info ? info->name : "?";
}

TypeSize quant_type_size(QuantType t) { return type_info(static_cast<uint32_t>(t))->size; }

}  // namespace zuvo::ml::quant
