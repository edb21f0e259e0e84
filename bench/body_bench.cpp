// Decoding request bodies: URL-encoded pairs, multipart, and the JSON and XML
// binders, on the bodies the endpoints see.
#include <benchmark/benchmark.h>

#include <string>

#include "http/json_binder.hpp"
#include "http/multipart.hpp"
#include "http/render.hpp"
#include "http/urlencoded.hpp"
#include "http/xml_binder.hpp"

namespace latchkey::http {
namespace {

// Built during static initialization, so filling its 116 characters is not part of a timing; the
// refresh value in BM_RenderTokenPair has the same length.
const std::string kToken(116, 'x');

void BM_DecodeLoginForm(benchmark::State& state) {
  const std::string body = "username=jon&password=correct+horse%20battery";
  for (auto _ : state) {
    // Summing the sizes makes the callback use both views, so the decoding cannot be dropped as
    // dead code. Decoded, the pairs give 8 + 3 and 8 + 21, so n ends at 40.
    std::size_t n = 0;
    benchmark::DoNotOptimize(decodePairs(
        body, [&](std::string_view a, std::string_view b) { n += a.size() + b.size(); }));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeLoginForm);

void BM_MultipartLoginForm(benchmark::State& state) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\njon\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsecret\r\n--b--\r\n";
  for (auto _ : state) {
    // Made anew on each pass because finish() ends the parse, so construction is timed too. The
    // boundary is given without the two leading dashes of the delimiter lines.
    MultipartParser parser("b");
    benchmark::DoNotOptimize(parser.feed(body));
    benchmark::DoNotOptimize(parser.finish());
  }
}
BENCHMARK(BM_MultipartLoginForm);

void BM_BindJson(benchmark::State& state) {
  const std::string body = R"({"refresh_token":")" + kToken + R"("})";
  for (auto _ : state) {
    // A settled binder ignores further bytes, so one kept across passes would measure real parsing
    // only once.
    JsonMemberBinder binder("refresh_token");
    benchmark::DoNotOptimize(binder.feed(body));
    benchmark::DoNotOptimize(binder.value());
  }
}
BENCHMARK(BM_BindJson);

void BM_BindXml(benchmark::State& state) {
  const std::string body = "<r><RefreshToken>" + kToken + "</RefreshToken></r>";
  for (auto _ : state) {
    XmlElementBinder binder("RefreshToken");
    benchmark::DoNotOptimize(binder.feed(body));
    benchmark::DoNotOptimize(binder.value());
  }
}
BENCHMARK(BM_BindXml);

void BM_RenderTokenPair(benchmark::State& state) {
  const std::string access(156, 'a'), refresh(116, 'r');
  std::string out;
  for (auto _ : state) {
    // Without this the string would grow on every pass; cleared, it can reuse the storage it
    // already has.
    out.clear();
    appendStringObject(out, {{"access_token", access}, {"refresh_token", refresh}}, false);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderTokenPair);

}  // namespace
}  // namespace latchkey::http
