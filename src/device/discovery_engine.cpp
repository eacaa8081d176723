/*
 * Scores scan results against weighted fingerprints and makes a device from the best match. The
 * constructor fills the fingerprint list; discover_devices picks the best score above the
 * threshold and passes the outcome, hit or miss, to record. The statistics are worked out from
 * that same bounded history, so they cover the latest attempts only. Nothing here takes a lock, so
 * callers must not run discovery and other calls on one engine at the same time.
 */
#include "device/discovery_engine.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <chrono>

namespace qelm {

std::string unicode_lower(const std::string& text) {
  // ASCII text lowers to ASCII letter by letter; only other text needs ICU.
  if (std::ranges::all_of(text, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out = text;
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t wide_len = 0;
  // Measures only: without a buffer the call reports the UTF-16 length, and the overflow status is
  // expected. Another failure, such as malformed UTF-8, returns the text unchanged.
  u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return text;
  std::u16string wide(static_cast<std::size_t>(wide_len), u'\0');
  // ICU functions return at once when the status already holds a failure, so it is reset before
  // each call.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return text;
  // Lower-casing can lengthen text: U+0130 becomes two units.
  std::u16string lowered(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const std::int32_t lower_len =
      u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()), wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return text;
  // One UTF-16 unit needs at most three UTF-8 bytes, so this buffer suffices.
  std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
  std::int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_len, lowered.data(), lower_len, &status);
  if (U_FAILURE(status)) return text;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

namespace {

DeviceFingerprint fingerprint(QELMDeviceType type, std::uint64_t units, double memory, double storage, double bandwidth,
                              std::pair<const char*, const char*> custom1, std::pair<const char*, const char*> custom2,
                              std::vector<IdentificationPattern> p) {
  QELMDeviceCapabilities caps;
  caps.compute_units = units;
  caps.memory_gb = memory;
  caps.storage_gb = storage;
  caps.bandwidth_gbps = bandwidth;
  caps.custom_capabilities.emplace(custom1.first, custom1.second);
  caps.custom_capabilities.emplace(custom2.first, custom2.second);
  return {type, std::move(caps), std::move(p)};
}

// Share of the pattern weight found in the scan, from 0 to 1 for positive weights. A missing key
// counts against the match: for "gpu", a matching device name without a driver gives 0.4 / 1.0 =
// 0.4.
double confidence(const DeviceFingerprint& fp, const DeviceScanResult& scan) {
  double matched = 0.0;
  double total = 0.0;
  for (const auto& pattern : fp.identification_patterns) {
    total += pattern.weight;
    auto it = scan.device_info.find(pattern.info_key);
    if (it == scan.device_info.end()) continue;
    if (unicode_lower(it->second).find(unicode_lower(pattern.match_text)) != std::string::npos)
      matched += pattern.weight;
  }
  return total > 0.0 ? matched / total : 0.0;
}

std::uint64_t epoch_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

// At the default threshold of 0.7 a "gpu" needs both patterns (0.4 and 0.6 fall short alone),
// while the device name alone (0.8) is enough for a "tpu".
QELMDeviceDiscoveryEngine::QELMDeviceDiscoveryEngine() {
  fingerprints_.emplace_back(
      "gpu", fingerprint(QELMDeviceType::GPU, 512, 16.0, 500.0, 900.0, {"cuda_support", "true"},
                         {"tensor_cores", "true"}, {{"device_name", "nvidia", 0.4}, {"driver", "cuda", 0.6}}));
  fingerprints_.emplace_back(
      "tpu", fingerprint(QELMDeviceType::Custom, 128, 32.0, 1000.0, 1200.0, {"tpu_support", "true"},
                         {"ml_accelerator", "true"}, {{"device_name", "tpu", 0.8}, {"vendor", "google", 0.2}}));
}

void QELMDeviceDiscoveryEngine::record(const DeviceScanResult& scan, double conf, std::optional<QELMDeviceType> type) {
  history_.push_back({scan.device_id, scan.device_info, epoch_seconds(), conf, type});
  if (history_.size() > kHistoryLimit) history_.pop_front();
}

std::vector<QELMDevice> QELMDeviceDiscoveryEngine::discover_devices(const std::vector<DeviceScanResult>& scans) {
  std::vector<QELMDevice> out;
  for (const auto& scan : scans) {
    const DeviceFingerprint* best = nullptr;
    double best_confidence = 0.0;
    for (const auto& [name, fp] : fingerprints_) {
      const double c = confidence(fp, scan);
      // A score equal to the threshold is not enough, and a NaN threshold rejects everything.
      if (!(c > confidence_threshold_)) continue;
      // Strictly greater, so on a tie the earlier fingerprint stays.
      if (best == nullptr || c > best_confidence) {
        best = &fp;
        best_confidence = c;
      }
    }
    if (best == nullptr) {
      record(scan, 0.0, std::nullopt);
      continue;
    }
    // The capabilities are the fingerprint's fixed figures, not values read from the scan.
    out.push_back(QELMDevice(scan.device_name, best->device_type).with_capabilities(best->capabilities));
    record(scan, best_confidence, best->device_type);
  }
  return out;
}

// Misses are stored with confidence 0.0 and pull the average down: 1.0, 0.8 and one miss give 0.6.
// An empty history returns zeros before the division.
DiscoveryStats QELMDeviceDiscoveryEngine::get_discovery_stats() const {
  DiscoveryStats stats;
  if (history_.empty()) return stats;
  double sum = 0.0;
  for (const auto& r : history_) {
    if (r.identified_type) ++stats.successful_discoveries;
    sum += r.confidence;
  }
  stats.total_attempts = history_.size();
  const auto n = static_cast<double>(stats.total_attempts);
  stats.success_rate = static_cast<double>(stats.successful_discoveries) / n;
  stats.average_confidence = sum / n;
  return stats;
}

}  // namespace qelm
