// Between the shared part of the staging (DataFile.cpp: the checks of the
// content, its decoding, StagedFile) and the platform's part (DataFilePosix.cpp,
// DataFileWin.cpp: the working directory, the files and their locks).
#pragma once

#include <cstddef>
#include <string>

namespace orvex {
namespace staging {

// Writes size decoded bytes to where the platform's file is; false when they
// could not all be written.
using WriteBytes = bool (*)(void* file, const unsigned char* bytes, std::size_t size);

// Decodes the checked content into the file a piece at a time, so that neither
// a UTF-8 copy of the text nor the whole decoded content is ever held. The
// pieces are wiped once written.
bool writeDecoded(const std::wstring& content, WriteBytes write, void* file);

// True for the names staging gives: "OrvexDataSigned_" + 7 characters of the
// name alphabet + ".bin". Only such names are ever swept.
bool isStagedName(const char* name);

// A planted entry under a drawn name is drawn around; only an attacker who
// predicts the names keeps the drawing going, so it stops after this many.
constexpr int MAX_NAME_DRAWS = 1000;

// The platform's part of createDataFile: the content, checked as Base64 of a
// non-empty file, into a new file in the directory (which ends with "/"),
// locked as staged; its path, or empty.
std::string stageCheckedContent(const std::string& directory, const std::wstring& content);

}  // namespace staging
}  // namespace orvex
