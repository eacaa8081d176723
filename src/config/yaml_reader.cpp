#include "config/yaml_reader.hpp"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <sstream>
#include <unordered_map>

#include "core/number_text.hpp"

namespace qelm {
namespace {

constexpr std::string_view kAliasNodesSpent = "aliases expand to too many nodes";
constexpr std::string_view kAliasBytesSpent = "aliases expand to too many bytes";

// Builds YamlValue trees from parser events. The parser reports the plain
// words "Null" and "NULL" as null, like "~" and "null"; those two are strings
// here, so a null is checked against the source text at its position. An
// empty node carries the position of the token after it, which a later node
// then shares: a null whose position the next node repeats stays null.
class Builder final : public YAML::EventHandler {
 public:
  Builder(std::string_view source, std::uint64_t max_alias_nodes, std::uint64_t max_alias_bytes)
      : source_(source), alias_budget_(max_alias_nodes), alias_bytes_(max_alias_bytes) {}

  std::vector<YamlValue> take_documents() { return std::move(documents_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The parser starts a document at a stray ',' without reading it, again
    // and again: a document that starts where the last one did is that.
    if (mark.pos == last_document_pos_) throw YAML::ParserException(mark, "unexpected ','");
    last_document_pos_ = mark.pos;
    root_ = YamlValue{};
    open_.clear();
    anchors_.clear();
  }
  void OnDocumentEnd() override {
    settle(-1);
    documents_.push_back(std::move(root_));
  }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    settle(mark.pos);
    YamlValue& v = add(YamlValue{YamlValue::Kind::Null, {}, {}}, anchor);
    pending_ = &v;
    pending_pos_ = mark.pos;
    pending_anchor_ = anchor;
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    settle(mark.pos);
    auto it = anchors_.find(anchor);
    if (it != anchors_.end()) spend_alias_budget(mark, it->second);
    add(it != anchors_.end() ? it->second : YamlValue{YamlValue::Kind::Absent, {}, {}}, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    settle(mark.pos);
    add(YamlValue{tag == "?" ? YamlValue::Kind::Plain : YamlValue::Kind::Quoted, value, {}}, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, YamlValue::Kind::Sequence, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, YamlValue::Kind::Mapping, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YamlValue* value;
    YAML::anchor_t anchor;
  };

  // Counts the nodes an alias copies and their text, failing once either
  // budget is spent.
  void spend_alias_budget(const YAML::Mark& mark, const YamlValue& value) {
    std::vector<const YamlValue*> todo{&value};
    while (!todo.empty()) {
      const YamlValue* v = todo.back();
      todo.pop_back();
      if (alias_budget_ == 0) throw YAML::ParserException(mark, std::string(kAliasNodesSpent));
      --alias_budget_;
      if (v->text.size() > alias_bytes_) throw YAML::ParserException(mark, std::string(kAliasBytesSpent));
      alias_bytes_ -= v->text.size();
      for (const YamlValue& item : v->items) todo.push_back(&item);
    }
  }

  YamlValue& add(YamlValue v, YAML::anchor_t anchor) {
    YamlValue* slot = &root_;
    if (!open_.empty()) {
      open_.back().value->items.push_back(std::move(v));
      slot = &open_.back().value->items.back();
    } else {
      root_ = std::move(v);
    }
    if (anchor != YAML::NullAnchor && slot->kind != YamlValue::Kind::Sequence &&
        slot->kind != YamlValue::Kind::Mapping) {
      anchors_[anchor] = *slot;
    }
    return *slot;
  }

  void open(const YAML::Mark& mark, YamlValue::Kind kind, YAML::anchor_t anchor) {
    settle(mark.pos);
    if (open_.size() >= kMaxConfigNesting) {
      throw YAML::ParserException(mark, fmt::format("nesting deeper than {} levels", kMaxConfigNesting));
    }
    open_.push_back({&add(YamlValue{kind, {}, {}}, YAML::NullAnchor), anchor});
  }

  void close() {
    Open done = open_.back();
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) anchors_[done.anchor] = *done.value;
  }

  // Decides the last null once the next node's position (or the document's
  // end, -1) is known.
  void settle(int next_pos) {
    if (pending_ == nullptr) return;
    YamlValue* v = pending_;
    pending_ = nullptr;
    if (next_pos == pending_pos_) return;
    auto word = null_word_at(pending_pos_, pending_anchor_ != YAML::NullAnchor);
    if (word.empty()) return;
    v->kind = YamlValue::Kind::Plain;
    v->text = std::string(word);
    if (pending_anchor_ != YAML::NullAnchor) anchors_[pending_anchor_] = *v;
  }

  // "Null" or "NULL" written at `pos` (after the node's anchor), else empty.
  std::string_view null_word_at(int pos, bool anchored) const {
    if (pos < 0 || static_cast<std::size_t>(pos) >= source_.size()) return {};
    std::string_view rest = source_.substr(static_cast<std::size_t>(pos));
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    if (anchored) {
      if (!rest.starts_with('&')) return {};
      std::size_t i = 0;
      while (i < rest.size() && !is_space(rest[i]) && rest[i] != '\n' && rest[i] != '\r') ++i;
      while (i < rest.size() && is_space(rest[i])) ++i;
      rest.remove_prefix(i);
    }
    for (std::string_view word : {std::string_view("Null"), std::string_view("NULL")}) {
      if (!rest.starts_with(word)) continue;
      if (rest.size() == word.size()) return rest;
      const char after = rest[word.size()];
      if (std::string_view(" \t\r\n,]}:#").find(after) != std::string_view::npos) return rest.substr(0, word.size());
    }
    return {};
  }

  std::string_view source_;
  std::uint64_t alias_budget_;
  std::uint64_t alias_bytes_;
  std::vector<YamlValue> documents_;
  YamlValue root_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, YamlValue> anchors_;
  YamlValue* pending_ = nullptr;
  int pending_pos_ = 0;
  int last_document_pos_ = -1;
  YAML::anchor_t pending_anchor_ = YAML::NullAnchor;
};

bool is_yaml_float_word(std::string_view text) {
  for (std::string_view w :
       {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", "NaN", ".NaN", ".NAN"}) {
    if (text == w) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<YamlValue>, std::string> read_yaml_documents(std::string_view text,
                                                                       std::uint64_t max_alias_nodes,
                                                                       std::uint64_t max_alias_bytes) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::istringstream in{std::string(text)};
  Builder builder(text, max_alias_nodes, max_alias_bytes);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return std::unexpected(e.msg);
    return std::unexpected(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  }
  return builder.take_documents();
}

std::string yaml_scalar_text(const YamlValue& scalar) {
  if (scalar.kind == YamlValue::Kind::Plain) {
    if (auto n = parse_yaml_int_text(scalar.text)) return std::to_string(*n);
  }
  return scalar.kind == YamlValue::Kind::Null ? std::string() : scalar.text;
}

bool yaml_key_is_string(const YamlValue& key) {
  if (key.kind == YamlValue::Kind::Quoted) return true;
  if (key.kind != YamlValue::Kind::Plain) return false;
  const std::string_view t = key.text;
  return t != "true" && t != "false" && !parse_yaml_int_text(t) && !parse_f64_text(t) && !is_yaml_float_word(t);
}

}  // namespace qelm
