/*
 * Stands in for the user's prompts in tests. Each show call and the chooser append a tag or the
 * message text to calls, while Confirm says yes without recording anything. The chooser also
 * stores its request. Without an answer function, it returns the proposed ticks and the request's
 * save_values.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "integration/prompts.h"
#include "platform/free_port.h"

namespace varpo {

// Records every prompt in calls; the chooser answers with answer (default: the proposed ticks).
class FakePrompts : public Prompts {
 public:
  void ShowWelcome() override { calls.push_back("welcome"); }
  void ShowConfiguration() override { calls.push_back("configuration"); }
  ChooserAnswer ChooseConnections(const ChooserRequest& request) override {
    calls.push_back("chooser");
    last_request = request;
    if (answer) return answer(request);
    ChooserAnswer a{{}, request.save_values};
    for (const auto& e : request.connections) a.ticks.push_back(e.ticked);
    return a;
  }
  void ShowMessage(std::string_view text) override { calls.push_back(std::string(text)); }
  bool Confirm(std::string_view) override { return true; }

  std::vector<std::string> calls;
  ChooserRequest last_request;
  std::function<ChooserAnswer(const ChooserRequest&)> answer;
};

}  // namespace varpo
