#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varpo::bench {

// Prints the usual table, then for each (subject, baseline) pair the subject's throughput as a
// ratio of the baseline's, both measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs)
      : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [subject, baseline] : pairs_) {
      if (!rates_.count(subject) || !rates_.count(baseline) || rates_[baseline] == 0) continue;
      std::printf("ratio %s / %s = %.3f\n", subject.c_str(), baseline.c_str(),
                  rates_[subject] / rates_[baseline]);
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> rates_;
};

}  // namespace varpo::bench
