/*
 * Keeps metrics in a name-ordered map and renders them as Prometheus text. Registering checks the
 * name, then sets the map entry and moves the generation on in one write. The lookups take what
 * they need inside a read and work on it afterwards. The export holds its own mutex throughout: it
 * copies the list again if the generation moved, renders the blocks whose metric version moved,
 * and joins the blocks again only if something changed.
 */
#include "observability/metrics_registry.hpp"

#include "core/number_text.hpp"

namespace qelm {
namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }

// Help text escaping of the text format: backslash and line feed.
void append_help(std::string& out, std::string_view help) {
  // An unescaped line feed would end the HELP line early. Backslashes are doubled too, so a
  // backslash followed by the letter n in the help stays distinct from an escaped line feed.
  for (char c : help) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

void append_line(std::string& out, std::string_view name, std::string_view suffix, std::string_view number) {
  out.append(name).append(suffix).append(" ").append(number).append("\n");
}

void append_metric(std::string& out, std::string_view name, const QELMMetric& metric) {
  const auto& config = metric.config();
  out.append("# HELP ").append(name).append(" ");
  append_help(out, config.help);
  out.append("\n# TYPE ").append(name).append(" ").append(prometheus_type_name(config.metric_type)).append("\n");
  switch (config.metric_type) {
    case QELMMetricType::Counter:
      append_line(out, name, "", format_f64_plain(metric.value()));
      break;
    case QELMMetricType::Gauge:
    // Both export the mean of the window's samples under the bare name, not the latest sample.
    case QELMMetricType::Summary:
      append_line(out, name, "", format_f64_plain(metric.stats().avg));
      break;
    case QELMMetricType::Histogram: {
      // One reading feeds all nine lines, so they describe the same set of samples.
      const WindowStats s = metric.stats();
      append_line(out, name, "_count", std::to_string(s.count));
      const std::pair<std::string_view, double> lines[] = {{"_sum", s.sum}, {"_min", s.min}, {"_max", s.max},
                                                           {"_avg", s.avg}, {"_p50", s.p50}, {"_p90", s.p90},
                                                           {"_p95", s.p95}, {"_p99", s.p99}};
      for (const auto& [suffix, v] : lines) append_line(out, name, suffix, format_f64_plain(v));
      break;
    }
  }
  // The export joins blocks without a separator, so each block brings its own empty line.
  out += "\n";
}

}  // namespace

bool is_valid_metric_name(std::string_view name) {
  // The empty test comes first because front() on an empty view is undefined.
  if (name.empty() || !is_name_start(name.front())) return false;
  // Digits are accepted here because the first character has already been checked: "a1" passes,
  // "1a" was refused above.
  for (char c : name)
    if (!is_name_start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string_view prometheus_type_name(QELMMetricType type) {
  switch (type) {
    case QELMMetricType::Counter:
      return "counter";
    case QELMMetricType::Gauge:
      return "gauge";
    case QELMMetricType::Histogram:
      return "histogram";
    case QELMMetricType::Summary:
      return "summary";
  }
  // Reached only by a value outside the four enumerators.
  return "untyped";
}

QELMResult<void> QELMMetricsRegistry::register_metric(std::shared_ptr<QELMMetric> metric) {
  if (!metric) return fail(QELMError::invalid_input(kNullMetricText));
  std::string name = metric->config().name;
  if (!is_valid_metric_name(name))
    return fail(
        QELMError::invalid_input(ErrorText::format("{}\"{}\"", Words(kInvalidMetricNamePrefix), PeerText(name))));
  auto done = metrics_.write(kRegistryLockContext, [&](Map& m) {
    m.insert_or_assign(std::move(name), std::move(metric));
    // Moved on for a replacement as well as a new name, since either makes the export's copied
    // list out of date.
    generation_.fetch_add(1, std::memory_order_relaxed);
  });
  if (!done) return fail(done.error().to_error());
  return {};
}

std::optional<double> QELMMetricsRegistry::get_metric_value(std::string_view name) const {
  // The metric is read after the registry lock is released.
  auto metric = metrics_.read(kRegistryLockContext, [&](const Map& m) -> std::shared_ptr<QELMMetric> {
    // The map's transparent comparison finds a string_view without building a std::string.
    const auto it = m.find(name);
    return it == m.end() ? nullptr : it->second;
  });
  // The outer test covers a read that failed, the inner one a name that is not registered; the
  // caller gets nullopt for both.
  if (!metric || !*metric) return std::nullopt;
  return (*metric)->value();
}

std::uint64_t QELMMetricsRegistry::get_metric_count() const {
  // A failed read also gives 0, so 0 does not prove that the registry is empty.
  return metrics_.read(kRegistryCountLockContext, [](const Map& m) { return std::uint64_t{m.size()}; }).value_or(0);
}

std::vector<std::string> QELMMetricsRegistry::get_all_metric_names() const {
  return metrics_
      .read(kRegistryNamesLockContext,
            [](const Map& m) {
              std::vector<std::string> names;
              names.reserve(m.size());
              for (const auto& [name, metric] : m) names.push_back(name);
              return names;
            })
      .value_or(std::vector<std::string>{});
}

std::string QELMMetricsRegistry::export_prometheus() const {
  std::lock_guard kept(export_mu_);
  // A changed list is copied under the lock, keeping the blocks of the
  // metrics that are still there under the same name (both lists are in
  // name order).
  auto listed = metrics_.read(kRegistryExportLockContext, [&](const Map& m) {
    const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
    // kept_list_ is false until the first copy, so the first export takes the list even though
    // both generations may still be 0.
    if (kept_list_ && generation == kept_generation_) return;
    std::vector<KeptBlock> blocks;
    blocks.reserve(m.size());
    auto old = kept_blocks_.begin();
    for (const auto& [name, metric] : m) {
      while (old != kept_blocks_.end() && old->name < name) ++old;
      // The pointer must match as well as the name: a replacement metric may have the same version
      // number as the old one, and its block would then pass as up to date. With a and c kept and
      // a, b, c registered, a and c move over with their text and b starts unrendered.
      if (old != kept_blocks_.end() && old->name == name && old->metric == metric)
        blocks.push_back(std::move(*old++));
      else
        blocks.push_back(KeptBlock{.name = name, .metric = metric});
    }
    kept_blocks_ = std::move(blocks);
    kept_generation_ = generation;
    kept_list_ = true;
    kept_text_valid_ = false;
  });
  if (!listed) return std::string(kRegistryExportLockFailedText);
  for (KeptBlock& block : kept_blocks_) {
    // Read before rendering, so a sample recorded meanwhile leaves the block with the older
    // version and the next export renders it again.
    const std::uint64_t version = block.metric->version();
    if (block.rendered && block.version == version) continue;
    // Cleared before the text is touched: if rendering throws, the half-written block is not taken
    // for a finished one later.
    block.rendered = false;
    kept_text_valid_ = false;
    block.text.clear();
    append_metric(block.text, block.name, *block.metric);
    block.version = version;
    block.rendered = true;
    rendered_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!kept_text_valid_) {
    kept_text_.clear();
    for (const KeptBlock& block : kept_blocks_) kept_text_ += block.text;
    kept_text_valid_ = true;
  }
  return kept_text_;
}

}  // namespace qelm
