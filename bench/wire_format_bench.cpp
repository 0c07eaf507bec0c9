// The response decoder's throughput on a large body, next to RapidJSON's SAX reader checking
// the same bytes, and the request encoder's time per request. Prints both rates and their
// ratio at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "base/json_string.h"
#include "wire/update_request.h"
#include "wire/update_response.h"

namespace {

// A response body of several MiB: url and len among members that the decoder skips, full of
// nested objects and arrays, strings with and without escapes, integers and floats.
std::string make_large_body() {
  // The fixed seed gives the same generator sequence on every run, so the body keeps its size and
  // content between runs built with the same standard library.
  std::mt19937_64 random(42);
  // Gives an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for zero.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  static const char* const words[] = {"launcher",
                                      "assets/textures/terrain_01.pak",
                                      "Ошибка запуска",
                                      "say \"hi\"\n",
                                      "C:\\Games\\x",
                                      "\xF0\x9F\x8E\xAE controller",
                                      "a",
                                      ""};
  std::string body = R"({"manifest":{"version":"2.14.7","files":[)";
  for (int file = 0; file < 40000; ++file) {
    if (file > 0)
      body += ',';
    body += R"({"path":)";
    shared::write_json_string(
        body, std::string(words[pick(std::size(words))]) + "/" + std::to_string(file));
    body += R"(,"size":)" + std::to_string(random() % 100000000);
    body += R"(,"sha1":"0123456789abcdef0123456789abcdef01234567","ratio":)";
    // Builds a float with fraction and exponent, such as 12.345e-7. std::to_string adds no leading
    // zeros, which JSON forbids in the integer part.
    body += std::to_string(pick(1000)) + "." + std::to_string(pick(1000000)) + "e-" +
            std::to_string(pick(20));
    // The minus sign is literal text, so a pick of 0 gives -0, which is still valid JSON.
    body += R"(,"flags":[true,false,null,-)" + std::to_string(pick(1000)) + "],";
    body += R"("chunks":[{"offset":0,"length":65536},{"offset":65536,"length":)" +
            std::to_string(pick(65536)) + "}]";
    // In a raw string the backslashes reach the body as they stand, so these are JSON escapes for
    // the parsers to read, not C++ ones.
    body += R"(,"escaped":"tab\there \u00e9\u0041 quote\" slash\/ back\\"})";
  }
  // url and len come after the whole manifest, so a decoder has to get through all 40000 entries
  // before it meets them.
  body += R"(]},"url":"https://localhost:28443/files/launcher","len":123456789,)";
  body += R"("notes": [ "trailing member" , { "a" : [ [ ], { } ] } ] })";
  return body;
}

const std::string& large_body() {
  // Built on the first call and then shared, so both parsers are measured on the same bytes.
  static const std::string body = make_large_body();
  return body;
}

void DecodeUpdateResponse(benchmark::State& state) {
  // Fetched ahead of the loop, which keeps the building of the body out of the measured time.
  const std::string& body = large_body();
  for (auto _ : state) {
    auto response = shared::decode_update_response(body);
    if (!response)
      state.SkipWithError(response.error().report().c_str());
    benchmark::DoNotOptimize(response);
  }
  // This total is what makes the library report bytes_per_second, the counter that RateReporter
  // looks up.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(DecodeUpdateResponse)->Unit(benchmark::kMillisecond);

void RapidJsonSaxReader(benchmark::State& state) {
  const std::string& body = large_body();
  for (auto _ : state) {
    rapidjson::Reader reader;
    // The base handler accepts every event and does nothing with it, leaving only the cost of
    // parsing.
    rapidjson::BaseReaderHandler<> handler;
    // The stream ends at the terminating null, so it relies on the body holding no null byte of
    // its own.
    rapidjson::StringStream stream(body.c_str());
    const auto result = reader.Parse(stream, handler);
    if (result.IsError())
      state.SkipWithError("RapidJSON rejected the body");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(RapidJsonSaxReader)->Unit(benchmark::kMillisecond);

void EncodeUpdateRequest(benchmark::State& state) {
  const shared::UpdateRequest request{
      {"/Users/user/Applications/Velmorance/bootstrap", "0123456789abcdef0123456789abcdef01234567",
       2345678},
      shared::model::FileSignature{"/Users/user/.velmorance/launcher",
                                   "89abcdef0123456789abcdef0123456789abcdef", 98765432},
      "macos",
      true,
      false,
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(shared::encode_update_request(request));
}
BENCHMARK(EncodeUpdateRequest);

// The console report, and each benchmark's byte rate kept for the summary.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      // Aggregate rows such as mean or median are passed over. With repetitions, the last one
      // reported overwrites those before it. EncodeUpdateRequest sets no byte count, so it gets no
      // entry.
      if (run.run_type == Run::RT_Iteration && rate != run.counters.end())
        megabytes_per_second[run.run_name.function_name] = rate->second.value / 1e6;
    }
  }
  std::map<std::string, double> megabytes_per_second;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& rates = reporter.megabytes_per_second;
  const auto decoder = rates.find("DecodeUpdateResponse");
  const auto rapidjson = rates.find("RapidJsonSaxReader");
  // A filter on the command line can leave out either benchmark, and then there is no ratio to
  // print.
  if (decoder == rates.end() || rapidjson == rates.end())
    return 0;
  std::printf("\nbody: %.1f MiB\n", static_cast<double>(large_body().size()) / (1 << 20));
  std::printf("decode_update_response:  %8.1f MB/s\n", decoder->second);
  std::printf("RapidJSON SAX Reader:    %8.1f MB/s\n", rapidjson->second);
  // Above 1 the decoder is the faster: 300 MB/s against 200 MB/s prints 1.50.
  std::printf("ratio (decoder / RapidJSON): %.2f\n", decoder->second / rapidjson->second);
  return 0;
}
