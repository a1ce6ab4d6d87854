// Between the shared part of the staging (DataFile.cpp: the checks of the
// content, its decoding, StagedFile) and the platform's part (DataFilePosix.cpp,
// DataFileWin.cpp: the working directory, the files and their locks).
#pragma once

#include <cstddef>
#include <cstdint>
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

// The platform's part of PieceFile: a new unnamed (or deleted-on-close) file
// in the directory, -1 when none; every byte written to it, or false; its
// path for a signer; its closing, which removes it.
std::intptr_t createPieceFile(const std::string& directory);
bool writePieceFile(std::intptr_t handle, const unsigned char* bytes, std::size_t size);
std::string pieceFilePath(std::intptr_t handle);
void closePieceFile(std::intptr_t handle);

}  // namespace staging
}  // namespace orvex
