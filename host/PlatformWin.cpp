#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/HostConfig.h"
#include "host/Platform.h"
#include "staging/DataFile.h"
#include "text/Utf.h"

void prepareProcess() {
    // Frames are bytes: in the C runtime's text mode a 0x0A of a length would
    // go out as 0D 0A, and a 0x1A or a 0D 0A coming in would end or shorten
    // the input.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // No stdio buffers, which would keep copies of old frames (PINs among them)
    // for the life of the process; the loop reads and writes whole frames anyway.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // A host that fails shows no dialog box to wait for a click: it ends, and
    // the browser sees the port close.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Staged files go with the process on Windows, however it ends.
    installStagedFileCleanup();
}

std::string defaultTemporaryDirectory() {
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, path);
    if (length == 0 || length > MAX_PATH) return ".";
    std::wstring directory(path, length);
    while (!directory.empty() && (directory.back() == L'\\' || directory.back() == L'/')) {
        directory.pop_back();
    }
    return toUtf8(directory);
}

bool environmentValue(const char* name, std::string& value) {
    // The wide environment: the narrow one is in the ANSI code page, which
    // cannot name every directory and is not the UTF-8 the host's paths are.
    const wchar_t* text = _wgetenv(toUtf16(name).c_str());
    if (!text) return false;
    value = toUtf8(text);
    return true;
}

unsigned processSeed() { return static_cast<unsigned>(GetCurrentProcessId()); }

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

// The file's text when it is a file on disk (not a pipe or a device), at most
// HOST_CONFIG_MAX_SIZE bytes of it.
bool readConfigFile(const std::wstring& path, std::string& text) {
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return false;
    std::unique_ptr<void, HandleCloser> file(opened);
    if (GetFileType(opened) != FILE_TYPE_DISK) return false;
    text.clear();
    char buffer[4096];
    while (text.size() < HOST_CONFIG_MAX_SIZE) {
        DWORD read = 0;
        if (!ReadFile(opened, buffer, sizeof buffer, &read, nullptr)) return false;
        if (read == 0) break;
        text.append(buffer, read);
    }
    if (text.size() > HOST_CONFIG_MAX_SIZE) text.resize(HOST_CONFIG_MAX_SIZE);
    return true;
}

}  // namespace

std::vector<std::string> configurationTexts() {
    // The machine's settings under ProgramData, the user's under the roaming
    // application data, as Windows programs keep them.
    std::vector<std::wstring> paths;
    for (const wchar_t* variable : {L"ProgramData", L"APPDATA"}) {
        const wchar_t* base = _wgetenv(variable);
        if (base != nullptr && base[0] != L'\0') {
            paths.push_back(std::wstring(base) + L"\\orvex-data-signed\\host.conf");
        }
    }
    std::vector<std::string> texts;
    for (const std::wstring& path : paths) {
        std::string text;
        if (readConfigFile(path, text)) texts.push_back(std::move(text));
    }
    return texts;
}
