// Reading the host's answers in tests, with a JSON library of its own, so the
// host's parser is never the judge of the host's answers.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The answer body (UTF-8 JSON text) as a tree; a discarded value when it is not JSON.
nlohmann::json parseAnswer(const std::string& utf8Body);

// data.<member> of an answer as UTF-8, when the answer parses and the member is a string.
std::optional<std::string> dataString(const std::string& utf8Body, const std::string& member);

// data.<member> of an answer, when the answer parses and the member is a number.
std::optional<double> dataNumber(const std::string& utf8Body, const std::string& member);

// True when the answer parses and its data object has that member, of any type.
bool dataHas(const std::string& utf8Body, const std::string& member);
