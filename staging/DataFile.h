// The host's working directory and the staging of request content as files.
#pragma once

#include <string>

// Makes sure "/tmp/orvex_data_signed" exists and is safe to use; returns it with
// a trailing slash, or an empty string when it cannot be used.
std::string prepareWorkingDir();

// Decodes the Base64 content and writes it to a new uniquely named file in the
// directory (which ends with "/"); returns its path, or empty on any failure.
std::string createDataFile(const std::string& directory, const std::wstring& content);
