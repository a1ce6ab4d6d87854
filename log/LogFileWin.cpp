#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "log/LogFile.h"
#include "text/Utf.h"

namespace plog {
namespace detail {

int createLogFile(const std::string& name) {
    std::wstring wide;
    if (!toUtf16Strict(name.data(), name.size(), wide)) return -1;
    // CREATE_NEW fails on any entry of that name, a link included; the file
    // takes the user's temporary directory's access rules, which are the
    // user's alone. Others may read it while it is written, never write it.
    const HANDLE handle = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    // A binary descriptor (no _O_TEXT): the records' line ends stay "\n".
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

LocalTime localTimeNow() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return {now.wYear,   now.wMonth,  now.wDay,         now.wHour,
            now.wMinute, now.wSecond, now.wMilliseconds};
}

unsigned long processId() { return GetCurrentProcessId(); }

}  // namespace detail
}  // namespace plog
