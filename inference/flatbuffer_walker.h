// Verified access to the tables, vectors, strings and scalars of a FlatBuffer, for the model
// reader. Each item is verified before it is read; a failure throws ModelError through
// TfliteModel::fail, naming the item and what is wrong with it.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/tflite_model.h"

namespace inference {

class FlatbufferWalker {
 public:
  using TableVector = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>;

  // `model` names the file in errors; `bytes` must outlive the walker and what it returns.
  FlatbufferWalker(const TfliteModel& model, const std::vector<uint8_t>& bytes)
      : model_(model), buf_(bytes.data()), size_(bytes.size()), verifier_(buf_, size_) {}

  // The root table; the caller has checked that the file holds its offset.
  const flatbuffers::Table* root();

  // The table that field `id` of `parent` refers to, or nullptr when the field is absent.
  const flatbuffers::Table* table(const flatbuffers::Table* parent, int id,
                                  const std::string& item);

  // Element `i` of a verified vector of tables.
  const flatbuffers::Table* table(const TableVector* vec, uint32_t i, const std::string& item);

  // The vector that field `id` of `parent` refers to, or nullptr when the field is absent.
  template <typename T>
  const flatbuffers::Vector<T>* vector(const flatbuffers::Table* parent, int id,
                                       const std::string& item) {
    const size_t pos = offset_field(parent, id, item);
    if (pos == 0) return nullptr;
    const size_t vec = pos + flatbuffers::ReadScalar<flatbuffers::uoffset_t>(buf_ + pos);
    const auto* v = reinterpret_cast<const flatbuffers::Vector<T>*>(buf_ + vec);
    if (!verifier_.VerifyVector(v)) fail_vector(vec, item);
    return v;
  }

  // The string that field `id` of `parent` refers to, or "" when the field is absent.
  std::string string(const flatbuffers::Table* parent, int id, const std::string& item);

  // Scalar field `id` of `table`, or `fallback` (the schema's default) when it is absent.
  template <typename T>
  T scalar(const flatbuffers::Table* table, int id, T fallback, const std::string& item) {
    if (!table->VerifyField<T>(verifier_, field(id), sizeof(T))) {
      fail(item, "field lies outside the file or is misaligned");
    }
    return table->GetField<T>(field(id), fallback);
  }

  [[noreturn]] void fail(const std::string& item, const std::string& what) const {
    model_.fail(item, what);
  }

 private:
  // Where a field's entry lies in its table's vtable.
  static constexpr flatbuffers::voffset_t field(int id) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
  }

  size_t position(const void* p) const {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - buf_);
  }
  size_t offset_field(const flatbuffers::Table* parent, int id, const std::string& item);
  void check_offset_at(size_t pos, const std::string& item);
  const flatbuffers::Table* table_at(size_t pos, const std::string& item);
  [[noreturn]] void fail_vector(size_t vec, const std::string& item) const;

  const TfliteModel& model_;
  const uint8_t* buf_;
  size_t size_;
  flatbuffers::Verifier verifier_;
};

}  // namespace inference
