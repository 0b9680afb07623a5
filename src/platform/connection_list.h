#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varpo {

// The connection-list file: one connection name per line, lines ended by CR LF (a lone CR or LF
// also ends a line); an empty line is an empty name and a final line end adds no name.
std::vector<std::string> ParseConnectionList(std::string_view bytes);
std::string FormatConnectionList(const std::vector<std::string>& names);

// Names from `nmcli -t -f NAME connection show` output, with nmcli's escapes undone. Names that
// cannot be written as one line are left out.
std::vector<std::string> ParseNmcliNames(std::string_view output);

// Asks NetworkManager for its connections and writes them to file in the connection-list
// format. Returns false (and writes nothing) when nmcli is missing or fails.
bool WriteNetworkManagerConnections(const std::filesystem::path& file);

}  // namespace varpo
