// The request schema: total readers of the fields of a parsed request.
//
// No reader fails: a member that is missing or of another JSON type reads as
// an empty string, false or 0. contentId lives at the root, every other field
// in the root's "data" object; names match exactly, case included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/JSONValue.h"
#include "staging/DataFile.h"

// The member table of the root's "data" object; empty when there is no such
// object. The values still belong to the request.
JSONObject getDataJSON(const JSONValue& request);
// The same table without the copy; it lives as long as the request.
const JSONObject& dataMembers(const JSONValue& request);

std::wstring getContentId(const JSONValue& request);
std::wstring getRequestAction(const JSONValue& request);
std::wstring getProviderName(const JSONValue& request);
std::wstring getContainerName(const JSONValue& request);
std::wstring getPassword(const JSONValue& request);
std::wstring getSignatureType(const JSONValue& request);
std::wstring getStorageType(const JSONValue& request);

// True when data.handleProvider is a number, whatever its value.
bool hasHandleProvider(const JSONValue& request);
// data.handleProvider with its fraction dropped; 0 when it is not a number,
// and 0 too for a number that names no handle (negative, not finite, 2^64 or more).
std::uint64_t getHandleProvider(const JSONValue& request);

// True when data has a digest member, whatever its value.
bool hasDigest(const JSONValue& request);
// data.digest decoded from Base64; false (and nothing in bytes) when it is not
// a string of valid, non-empty Base64.
bool getDigest(const JSONValue& request, std::vector<unsigned char>& bytes);

// data.fileDataPath: a file already on disk.
std::wstring getFileDataPathDownloadFile(const JSONValue& request);
// Stages data.contentFile (Base64) as a new file in the working directory; the
// result owns it. Empty when contentFile is not a string or nothing was staged.
StagedFile getFileDataPathContentFile(const JSONValue& request);

// The file to sign, as the bytes of its path: fileDataPath in UTF-8 when it is
// not empty, else the staged content's own path, with the staged file (removed
// when this goes). A page's fileDataPath is never removed.
struct FileToSign {
    std::string path;
    StagedFile staged;
};
FileToSign getFileDataPath(const JSONValue& request);
