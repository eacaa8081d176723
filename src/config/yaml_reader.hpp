#pragma once
// YAML documents as written: scalars keep their text and whether they were
// plain, so that typing follows our rules rather than the parser's.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error_text.hpp"

namespace qelm {

struct ConfigLoadLimits;  // config/config.hpp

// Deeper nesting of JSON or YAML is refused rather than risking the stack.
inline constexpr std::size_t kMaxConfigNesting = 256;
// libyaml checks each %TAG directive against those before it in the document.
inline constexpr std::size_t kMaxYamlTagDirectives = 64;

// Asks for huge pages for a large block not yet touched past its start, so
// that filling it takes a fault per 2 MiB rather than per 4 KiB.
void advise_huge_pages(void* block, std::size_t bytes);

// One document: its nodes in one array, children linked in document order.
// An alias is a node that refers to the node it names, which is shared, not
// copied.
struct YamlValue {
  enum class Kind : std::uint8_t {
    Absent,  // an alias to a node that is not complete yet, or to nothing
    Null,    // "~", "null" or nothing
    Plain,   // an unquoted scalar
    Quoted,  // a quoted, block or tagged scalar
    Sequence,
    Mapping,  // children: key, value, key, value, ...
    Alias,    // `target` is the node it names (never an alias itself)
  };
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Node {
    Kind kind = Kind::Null;
    bool replaced = false;          // mapping keys: a later entry of the same name replaces this one
    bool held = false;              // scalars: their text in `held`, not `texts`
    std::uint32_t first = kNone;    // containers: the first child
    std::uint32_t next = kNone;     // the next child of the same parent
    std::uint32_t target = kNone;   // aliases
    std::uint32_t text_size = 0;    // scalars: their text in `texts`
    std::uint32_t stored_size = 0;  // scalars: the length of the text they are stored as
    std::uint64_t text_offset = 0;
  };

  // Arrays of plain values that grow by realloc, which moves a large block
  // by remapping its pages rather than copying them and touching new ones.
  template <class T>
  class Array {
    static_assert(std::is_trivially_copyable_v<T>);

   public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_.get()[i]; }
    const T& operator[](std::size_t i) const { return data_.get()[i]; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }
    // False when memory runs out.
    bool append(const T* items, std::size_t n) {
      if (n > capacity_ - size_) {
        std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
        while (capacity - size_ < n) capacity *= 2;
        void* grown = std::realloc(data_.get(), capacity * sizeof(T));
        if (grown == nullptr) return false;
        (void)data_.release();
        data_.reset(static_cast<T*>(grown));
        capacity_ = capacity;
        advise_huge_pages(grown, capacity * sizeof(T));
      }
      if (n != 0) std::memcpy(data_.get() + size_, items, n * sizeof(T));
      size_ += n;
      return true;
    }

   private:
    struct Free {
      void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  Array<Node> nodes;  // nodes[0] is the document's root
  Array<char> texts;
  // Long scalars, each in a string of its own that flattening may take over
  // (see take_text).
  mutable std::vector<std::string> held;
  bool aliases = false;  // the document has an alias that names a node

  // The node itself, or for an alias the node it names.
  const Node& resolve(std::uint32_t index) const {
    const Node& n = nodes[index];
    return n.kind == Kind::Alias ? nodes[n.target] : n;
  }
  std::string_view text(const Node& n) const {
    if (n.held) return held[n.text_offset];
    return {texts.begin() + n.text_offset, n.text_size};
  }
  // The text of a scalar, moved out of a held string when no alias can
  // reach it again (a document is flattened once), or copied.
  std::string take_text(const Node& n) const {
    if (n.held && !aliases) return std::move(held[n.text_offset]);
    return std::string(text(n));
  }
};

// Reads every document of `text` (UTF-8) in turn with libyaml and hands each
// to `on_document` once it is complete. The error is "<description> at line
// L column C", counted in characters from 1 as the parser counts them.
// Besides the parser's own faults it refuses nesting deeper than
// kMaxConfigNesting (what aliases bring in included), a key longer than
// `limits.max_key_bytes` once flattened, aliases that together bring in
// more than `limits.max_yaml_alias_nodes` nodes or more than
// `limits.max_yaml_alias_bytes` bytes (each key counted at its flattened
// length, each value at its stored length; an alias used as a key counts its
// entry's key), entries that together pass `limits.max_output_bytes`, and
// more than kMaxYamlTagDirectives %TAG directives before one document, each
// at the event that passes it. A repeated mapping key replaces the earlier
// entry whole. No step recurses. A failed allocation throws std::bad_alloc.
std::expected<void, ErrorText> read_yaml_documents(std::string_view text, const ConfigLoadLimits& limits,
                                                   const std::function<void(const YamlValue&)>& on_document);

// The text a scalar is stored as: null gives the empty text, a plain integer
// plain decimal, anything else its text as written.
std::string yaml_scalar_text(YamlValue::Kind kind, std::string_view text);

// Whether a mapping key is a string: quoted, or plain and not null, a boolean,
// an integer or a floating-point number.
bool yaml_key_is_string(YamlValue::Kind kind, std::string_view text);

}  // namespace qelm
