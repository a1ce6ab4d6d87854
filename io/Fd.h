// Whole writes to a file descriptor, for the log, the staged files and the
// frames the command-line client sends.
#pragma once

#include <cstddef>
#include <string_view>

// Writes all size bytes, going on after short writes and interrupted calls.
// False when the descriptor takes no more (errno tells why); part of the bytes
// may have been written by then.
bool writeAll(int fd, const void* data, std::size_t size);

inline bool writeAll(int fd, std::string_view bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}
