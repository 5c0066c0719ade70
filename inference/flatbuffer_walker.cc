#include "inference/flatbuffer_walker.h"

namespace inference {

namespace fb = flatbuffers;

const fb::Table* FlatbufferWalker::root() {
  check_offset_at(0, "root table");
  return table_at(0, "root table");
}

const fb::Table* FlatbufferWalker::table(const fb::Table* parent, int id, const std::string& item) {
  const size_t pos = offset_field(parent, id, item);
  return pos == 0 ? nullptr : table_at(pos, item);
}

const fb::Table* FlatbufferWalker::table(const TableVector* vec, uint32_t i,
                                         const std::string& item) {
  const size_t pos = position(vec->Data()) + size_t{i} * sizeof(fb::uoffset_t);
  check_offset_at(pos, item);
  return table_at(pos, item);
}

std::string FlatbufferWalker::string(const fb::Table* parent, int id, const std::string& item) {
  const size_t pos = offset_field(parent, id, item);
  if (pos == 0) return {};
  const auto* s =
      reinterpret_cast<const fb::String*>(buf_ + pos + fb::ReadScalar<fb::uoffset_t>(buf_ + pos));
  if (!verifier_.VerifyString(s))
    fail(item, "string runs past the end of the file or lacks its terminator");
  return s->str();
}

// Verifies the offset stored in field `id` of `parent`; returns the position of that offset field,
// or 0 when the field is absent.
size_t FlatbufferWalker::offset_field(const fb::Table* parent, int id, const std::string& item) {
  const fb::voffset_t slot = parent->GetOptionalFieldOffset(field(id));
  if (slot == 0) return 0;
  const size_t pos = position(parent) + slot;
  check_offset_at(pos, item);
  return pos;
}

// Verifies the uoffset_t stored at `pos` and the byte it points to.
void FlatbufferWalker::check_offset_at(size_t pos, const std::string& item) {
  if (!verifier_.Verify<fb::uoffset_t>(pos)) {
    fail(item, "offset field at byte " + std::to_string(pos) + " lies outside the file (" +
                   std::to_string(size_) + " bytes) or is misaligned");
  }
  if (verifier_.VerifyOffset(pos) == 0) {
    const uint64_t target = uint64_t{pos} + fb::ReadScalar<fb::uoffset_t>(buf_ + pos);
    fail(item, "offset out of range: it points to byte " + std::to_string(target) +
                   ", past the end of the file (" + std::to_string(size_) + " bytes)");
  }
}

// The table whose (already verified) offset is stored at `pos`.
const fb::Table* FlatbufferWalker::table_at(size_t pos, const std::string& item) {
  const size_t start = pos + fb::ReadScalar<fb::uoffset_t>(buf_ + pos);
  const auto* t = reinterpret_cast<const fb::Table*>(buf_ + start);
  if (!t->VerifyTableStart(verifier_)) {
    fail(item, "table at byte " + std::to_string(start) + " has its vtable outside the file (" +
                   std::to_string(size_) + " bytes)");
  }
  verifier_.EndTable();  // fields are verified one by one as they are read
  return t;
}

void FlatbufferWalker::fail_vector(size_t vec, const std::string& item) const {
  // Only the vector's first byte is known to lie inside the file: its length may not.
  if (vec + sizeof(fb::uoffset_t) > size_) {
    fail(item, "vector length at byte " + std::to_string(vec) + " runs past the end of the file (" +
                   std::to_string(size_) + " bytes): the file is truncated or corrupt");
  }
  const uint32_t length = fb::ReadScalar<fb::uoffset_t>(buf_ + vec);
  fail(item, "vector of " + std::to_string(length) + " elements at byte " + std::to_string(vec) +
                 " runs past the end of the file (" + std::to_string(size_) +
                 " bytes) or is misaligned: the file is truncated or corrupt");
}

}  // namespace inference
