// The host's own settings, which the administrator (for the machine) or the
// user sets in host.conf, never the page: lines of "key value", "#" starting
// a comment line. The keys: tsa-url, the time-stamp authority a "CAdES-T"
// signature asks, and max-staged-bytes, how much a page may stage at once in
// documents sent in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The bound of what the documents in pieces of one host may hold at once when
// host.conf sets none: 4 GiB, so a 1 GiB document and more goes through.
constexpr std::uint64_t DEFAULT_MAX_STAGED_BYTES = std::uint64_t{4} << 30;

// The max-staged-bytes of the texts in order, a later valid line overriding an
// earlier one; DEFAULT_MAX_STAGED_BYTES when none. A value is a decimal number
// of bytes, or one followed by K, M, G or T (times 1024, 1024^2...); a value
// that is not, or that does not fit 64 bits, is ignored.
std::uint64_t maxStagedBytesFrom(const std::vector<std::string>& texts);

// The max-staged-bytes of the machine's and the user's host.conf, read now.
std::uint64_t configuredMaxStagedBytes();
