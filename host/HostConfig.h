// The host's own settings, which the administrator (for the machine) or the
// user sets in host.conf, never the page: lines of "key value", "#" starting
// a comment line. The only key so far is tsa-url, the time-stamp authority a
// "CAdES-T" signature asks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// More than any real configuration; a larger file is read this far.
constexpr std::size_t HOST_CONFIG_MAX_SIZE = std::size_t{64} * 1024;

// The tsa-url of the texts in order, a later valid line overriding an earlier
// one; "" when none. A value is valid when it is one word of printable ASCII
// that starts with http:// or https://; any other line is ignored.
std::string tsaUrlFrom(const std::vector<std::string>& texts);

// The tsa-url of the machine's and the user's host.conf (Platform.h), read now.
std::string configuredTsaUrl();
