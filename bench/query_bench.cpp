// Query parsing and compilation speed.
//
//   build/bench/query_bench
//
// CompileTypicalQuery compiles a query of three variables, two edges and two
// regular expressions. ParseQueryText parses query texts from 100 B to 1 MB
// (a mix of node, edge and precedence statements and comments) and fits the
// time to the text length; ParseLongRegexValue does the same for one value.
// CompileOptionalChain compiles one value of 1,000 to 64,000 optional atoms.
// CompileManyTestsOfOneVariable compiles 1,000 to 64,000 edge statements
// from and to one variable, whose tests merge into one list.
#include <benchmark/benchmark.h>

#include <string>

#include "query/compiler.hpp"
#include "query/grammar.hpp"

namespace {

using quorindale::QueryParser;
using quorindale::Rule;

// A MATCH block of statements, cut at a statement boundary near `bytes`.
std::string query_of_length(size_t bytes) {
  const std::string head = "MATCH {\n";
  std::string body;
  for (size_t i = 0; head.size() + body.size() + 2 < bytes; ++i) {
    const std::string n = std::to_string(i);
    std::string statement;
    switch (i % 4) {
      case 0:
        statement = "  V" + n + " [upos=\"VERB\" & lemma=/(?i)be|have/]\n";
        break;
      case 1:
        statement = "  V" + n + " -[nsubj]-> N" + n + ";  // subject\n";
        break;
      case 2:
        statement = "  N" + n + " [feats.Number != \"Sing\"] # plural\n";
        break;
      default:
        statement = "  N" + n + " << V" + n + "\n";
        break;
    }
    if (head.size() + body.size() + statement.size() + 2 > bytes && !body.empty()) break;
    body += statement;
  }
  return head + body + "}\n";
}

void CompileTypicalQuery(benchmark::State& state) {
  const std::string query =
      "MATCH { V [upos=\"VERB\" & lemma=/(?i)be|have/] N [upos=/NOUN|PROPN/] D []\n"
      "        V -[nsubj]-> N; N -> D }";
  for (auto _ : state) {
    auto pattern = quorindale::query::compile_query(query);
    if (!pattern) state.SkipWithError("query did not compile");
    benchmark::DoNotOptimize(pattern);
  }
}
BENCHMARK(CompileTypicalQuery)->Unit(benchmark::kMicrosecond);

void ParseQueryText(benchmark::State& state) {
  const std::string query = query_of_length(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = QueryParser::parse(Rule::query, query);
    if (!parsed) state.SkipWithError("query did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
  state.SetComplexityN(static_cast<int64_t>(query.size()));
}
BENCHMARK(ParseQueryText)
    ->RangeMultiplier(10)
    ->Range(100, 1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

void ParseLongRegexValue(benchmark::State& state) {
  const std::string value(static_cast<size_t>(state.range(0)), 'a');
  const std::string query = "MATCH { X [lemma=/" + value + "/] }";
  for (auto _ : state) {
    auto parsed = QueryParser::parse(Rule::query, query);
    if (!parsed) state.SkipWithError("query did not parse");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * query.size()));
  state.SetComplexityN(static_cast<int64_t>(query.size()));
}
BENCHMARK(ParseLongRegexValue)
    ->RangeMultiplier(10)
    ->Range(100, 1'000'000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// A chain of optional atoms, which RE2 would compile in quadratic time if it
// could merge them.
void CompileOptionalChain(benchmark::State& state) {
  std::string value;
  for (int64_t i = 0; i < state.range(0); ++i)
    value += "a?";
  const std::string query = "MATCH { X [lemma=/" + value + "/] }";
  for (auto _ : state) {
    auto pattern = quorindale::query::compile_query(query);
    if (!pattern) state.SkipWithError("query did not compile");
    benchmark::DoNotOptimize(pattern);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(CompileOptionalChain)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void CompileManyTestsOfOneVariable(benchmark::State& state) {
  std::string query = "MATCH {\n";
  for (int64_t i = 0; i < state.range(0); ++i)
    query += i % 2 ? "  X -> _;\n" : "  _ -[obj]-> X;\n";
  query += "}\n";
  for (auto _ : state) {
    auto pattern = quorindale::query::compile_query(query);
    if (!pattern) state.SkipWithError("query did not compile");
    benchmark::DoNotOptimize(pattern);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(CompileManyTestsOfOneVariable)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
