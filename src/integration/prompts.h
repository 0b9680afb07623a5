#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varpo {

struct ChooserEntry {
  std::string text;
  bool ticked = false;
  bool operator==(const ChooserEntry&) const = default;
};

// What the connection chooser shows: the connections (the LAN entry last), the local addresses
// (for information) and the "Save this values" check box.
struct ChooserRequest {
  std::vector<ChooserEntry> connections;
  std::vector<ChooserEntry> addresses;
  bool save_values = false;
};

// What the user left when the chooser closed: one tick per connection, and the check box.
struct ChooserAnswer {
  std::vector<bool> ticks;
  bool save_values = false;
};

// The sequences that need a person. The desktop shell implements them with modal dialogs; the
// headless runner and the tests with their own. Called on the main thread.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void ShowWelcome() = 0;
  // The configuration dialog; the caller saves the settings when it returns.
  virtual void ShowConfiguration() = 0;
  virtual ChooserAnswer ChooseConnections(const ChooserRequest& request) = 0;
  virtual void ShowMessage(std::string_view text) = 0;
  // Yes counts as true, any other answer as false.
  virtual bool Confirm(std::string_view question) = 0;
};

}  // namespace varpo
