// Every decoder of a request body against bodies of 8,000 to 80,000 keys it
// does not read. Reading should grow about linearly with the keys (n log n
// for nlohmann's sorted objects): 80,000 keys in about ten times the time of
// 8,000. A decoder whose key insertion scans the keys read so far shows about
// a hundred times. Google Benchmark fits the growth and prints it (BigO).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "connector/sts/sts.h"
#include "handlers/jsonfields.h"
#include "meter/ami.h"
#include "meter/callback.h"
#include "meter/custom_coms.h"
#include "support/jsonbodies.h"

namespace {

using namespace vorla;
using testing::ManyKeys;

void Run(benchmark::State& state, const std::string& extra, const std::function<bool(const std::string&)>& decode) {
  const std::string body = ManyKeys(static_cast<size_t>(state.range(0)), extra);
  if (!decode(body)) {
    state.SkipWithError("the decoder refused the body");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode(body));
  state.SetComplexityN(state.range(0));
}

void TextFields(benchmark::State& state) {
  Run(state, R"(,"portal":"demo")", [](const std::string& body) {
    std::string portal;
    return handlers::DecodeTextFields(body, {{"portal", &portal}}).has_value() && portal == "demo";
  });
}

void CallBack(benchmark::State& state) {
  Run(state, R"(,"uuid":"U1","result":"success","data":[{"serial_number":"M1","reading":1.5}])",
      [](const std::string& body) {
        auto cb = meter::DecodeCallback(body);
        return cb && cb->Data.size() == 1;
      });
}

void TokenRequest(benchmark::State& state) {
  Run(state, R"(,"portal":"demo","serial_number":"S1","krn":2)", [](const std::string& body) {
    auto req = connector::sts::DecodeTokenReq(body);
    return req && req->KRN == 2;
  });
}

void AmiRequest(benchmark::State& state) {
  Run(state, R"(,"portal":"demo","serial_numbers":["M1","M2"])", [](const std::string& body) {
    auto req = meter::DecodeReq(body);
    return req && req->SerialNumbers.size() == 2;
  });
}

void PPMStates(benchmark::State& state) {
  Run(state, R"(,"serial_number":"M1")", [](const std::string& body) {
    auto states = meter::comtype::DecodePPMStates("[" + body + "]");
    return states && states->size() == 1;
  });
}

#define DECODER(f) BENCHMARK(f)->Arg(8000)->Arg(80000)->Complexity(benchmark::oNLogN)->Unit(benchmark::kMillisecond)
DECODER(TextFields);
DECODER(CallBack);
DECODER(TokenRequest);
DECODER(AmiRequest);
DECODER(PPMStates);

}  // namespace

BENCHMARK_MAIN();
