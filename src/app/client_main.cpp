// The client: every mode lives in the integration library; main only hands over the arguments.

#include <iostream>
#include <string>
#include <vector>

#include "integration/headless_client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return varpo::RunClient(args, std::cin, std::cout, std::cerr);
}
