// Validation in C++: a schema check of a five-member object (the scan of the
// text and the keywords) and the e-mail validation, without the Python call.

#include <benchmark/benchmark.h>

#include "core/json_reader.hpp"
#include "validation/module.hpp"
#include "validation/schema.hpp"

namespace {

constexpr std::string_view kSchema = R"({"type":"object","required":["id","name","email","active","tags"]})";
constexpr std::string_view kDocument =
    R"({"id": 12345, "name": "Ada Lovelace", "email": "ada@example.com", "active": true, "tags": ["a", "b"]})";

void BM_ValidateJson(benchmark::State& state) {
  const auto validator = qelm::QELMSchemaValidator::create(kSchema).value();
  for (auto _ : state) benchmark::DoNotOptimize(validator.validate_json(kDocument));
}
BENCHMARK(BM_ValidateJson);

void BM_SkipDocument(benchmark::State& state) {
  for (auto _ : state) {
    qelm::JsonReader reader(kDocument);
    benchmark::DoNotOptimize(reader.finish());
  }
}
BENCHMARK(BM_SkipDocument);

void BM_ValidateEmail(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qelm::QELMValidationModule::validate_email("ada.lovelace+bench@example.com"));
}
BENCHMARK(BM_ValidateEmail);

}  // namespace

BENCHMARK_MAIN();
