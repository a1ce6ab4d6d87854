// Reading the host's answers in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "json/JSONValue.h"

// The answer body (UTF-8 JSON text) as a tree; null when it is not JSON.
std::unique_ptr<JSONValue> parseAnswer(const std::string& utf8Body);

// data.<member> of an answer as UTF-8, when the answer parses and the member is a string.
std::optional<std::string> dataString(const std::string& utf8Body, const std::string& member);

// data.<member> of an answer, when the answer parses and the member is a number.
std::optional<double> dataNumber(const std::string& utf8Body, const std::string& member);

// True when the answer parses and its data object has that member, of any type.
bool dataHas(const std::string& utf8Body, const std::string& member);
